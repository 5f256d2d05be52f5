// The Hydra key blob reader. Opening a blob runs Argon2id with the blob's own costs (up to 64 GiB),
// so only the reader and the writer are driven here; the open is exercised by the unit tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vk/crypto/hydra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto parsed = vk::crypto::parse_hydra_key_blob(input);
  if (!parsed) return 0;
  if (parsed->version != vk::crypto::kHydraKeyBlobVersion) std::abort();
  if (!vk::crypto::validate_argon2_params(parsed->params)) std::abort();

  // Whatever the reader accepts, the writer gives back byte for byte up to the end of the fourth
  // section (trailing bytes are not part of the blob).
  const vk::crypto::Bytes written = vk::crypto::write_hydra_key_blob(*parsed);
  if (written.size() > size) std::abort();
  if (!std::equal(written.begin(), written.end(), input.begin())) std::abort();
  return 0;
}
