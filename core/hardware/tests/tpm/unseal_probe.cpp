// Opens a sealed blob in a process of its own: reads the blob from the file named by its argument
// over the transport named by its second argument, prints the data as hex, or the error on
// standard error with exit status 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vk/hardware/sealed_blob.hpp"
#include "vk/hardware/tpm_context.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  vk::hardware::testing::set_transport_policy(
      vk::hardware::testing::fixed_transport_policy(argv[2]));
  const auto opened = vk::hardware::unseal_with_hardware(blob);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  for (const auto byte : opened->bytes()) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}
