#include "vk/app/usage_traces.hpp"

namespace vk::app {

void clean_usage_traces() {}

}  // namespace vk::app
