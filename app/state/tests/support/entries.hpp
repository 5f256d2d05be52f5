// Small vault entries for the state's tests (the shared login session rig makes them).
#pragma once

#include "vk/test/login_session.hpp"

namespace vk::app::test {

using vk::test::make_entry;

}  // namespace vk::app::test
