#include "vk/app/setup.hpp"

namespace vk::app {

void setup_app() {}

}  // namespace vk::app
