// A stand-in helper for the client tests: it greets like the real one (its own digest, this
// build's identifier) and then misbehaves the way the file "<its path>.mode" says (its path is
// the first argument: it runs from a sealed memory copy, not from the file):
//   silent    answers nothing after the hello
//   wrong-id  answers every later request under another id
//   id0       sends a failure frame with id 0 before anything else
//   version3  greets with channel version 3
//   build     greets with another build identifier
//   magic     answers the hello with a frame of another magic
//   deaf-once the first instance stops reading after its hello (its input closed, the process
//             still running); later instances behave
//   reply     answers every later request with the body in "<its path>.reply", byte for byte
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vk/build_info.hpp"
#include "vk/net_helper/loop.hpp"
#include "vk/net_helper/replies.hpp"
#include "vk/walletnet/frame.hpp"
#include "vk/walletnet/requests.hpp"

using namespace vk::net_helper;

int main(int argc, char** argv) {
  std::string mode;
  std::string own;
  if (argc > 0 && argv[0] != nullptr && argv[0][0] == '/') {
    own = argv[0];
    std::ifstream in(own + ".mode");
    std::getline(in, mode);
  }
  bool deaf = false;
  if (mode == "deaf-once") {
    const std::string marker = own + ".deaf";
    deaf = access(marker.c_str(), F_OK) != 0;
    if (deaf) std::ofstream(marker) << "1";
  }
  BufferedFdInput input(STDIN_FILENO);
  FdOutput output(STDOUT_FILENO);
  if (mode == "id0") {
    write_frame(output, vk::walletnet::FrameKind::Reply, RequestId{0, 0, 0, 0},
                failure_body("HTTPS client: cannot start"));
  }
  for (;;) {
    std::array<std::uint8_t, vk::walletnet::kHeaderSize> raw{};
    if (!input.read_exact(raw)) return 0;
    const auto header = vk::walletnet::decode_header(raw);
    std::vector<std::uint8_t> body(header.length);
    if (header.length > 0 && !input.read_exact(body)) return 0;
    auto request = vk::walletnet::read_request(body);
    if (!request) continue;
    if (request->action == vk::walletnet::Action::Shutdown) return 0;
    if (request->action == vk::walletnet::Action::Hello) {
      auto hello = compute_self_hash();
      if (hello && mode == "version3") hello->ipc_version = 3;
      if (hello && mode == "build") hello->build_id = "000000000000-20000101T000000Z";
      if (mode == "magic") {
        const std::uint8_t junk[12] = {'X', 'X', 2, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        output.write(junk);
        continue;
      }
      // The deaf helper closes its input before it answers, so the client's next write
      // fails however soon after the hello it comes.
      if (deaf) close(STDIN_FILENO);
      write_hello_reply(hello, header.request_id, output);
      if (deaf) {
        for (;;) pause();
      }
      continue;
    }
    if (mode == "silent") continue;
    RequestId id = header.request_id;
    if (mode == "wrong-id") id[0] = static_cast<std::uint8_t>(id[0] + 1);
    if (mode == "reply") {
      std::ifstream in(own + ".reply", std::ios::binary);
      const std::string body(std::istreambuf_iterator<char>(in), {});
      write_frame(output, vk::walletnet::FrameKind::Reply, id, body);
      continue;
    }
    write_json_reply(std::string(R"({"echo":true})"), id, output);
  }
}
