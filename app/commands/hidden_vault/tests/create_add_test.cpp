// Creating containers (request rules, legacy with and without a decoy, v14) and adding files,
// including a child killed while it adds a file and power cuts at every write of an add.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "tests/rigs/hv_rig.hpp"
#include "hidden_vault/hidden_vault_commands.hpp"
#include "services/container_session/container_session.hpp"
#include "vk/app/container_work.hpp"
#include "vk/app/lock_down.hpp"
#include "vk/test/crash_io.hpp"

namespace vk::app::test {
namespace {

TEST(CreationRules, CamouflageKinds) {
  struct Case {
    std::string text;
    hv::CamouflageKind kind;
  };
  for (const Case& c :
       {Case{".ZIP", hv::CamouflageKind::Zip}, Case{"Zip", hv::CamouflageKind::Zip},
        Case{"..vmdk", hv::CamouflageKind::Vmdk}, Case{"VHD", hv::CamouflageKind::Vhd},
        Case{"dmg", hv::CamouflageKind::Dmg}, Case{"7z", hv::CamouflageKind::Iso},
        Case{"", hv::CamouflageKind::Iso}, Case{" zip", hv::CamouflageKind::Iso}}) {
    EXPECT_EQ(parse_camouflage_kind(c.text), c.kind) << c.text;
  }
}

TEST(CreationRules, SizeTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> custom;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {" 2 GB ", {}, 2147483648ULL},
      {"750mb", {}, 786432000ULL},
      {"3gb", {}, 3221225472ULL},
      {"+5mb", {}, 5242880ULL},
      {"-5mb", {}, 524288000ULL},
      {"1048575", {}, 524288000ULL},
      {"1048576", {}, 1048576ULL},
      {"abc", {}, 524288000ULL},
      {"", {}, 524288000ULL},
      {"custom", {}, 524288000ULL},
      {"custom", 1048575, 524288000ULL},
      {"CUSTOM", 1048576, 1048576ULL},
      {"100M", {}, 104857600ULL},
      {"10g", {}, 10737418240ULL},
      {"0mb", {}, 0},
      {"99999999999999999999gb", {}, 524288000ULL},
      {"17592186044416mb", {}, UINT64_MAX},
      {"17179869184gb", {}, UINT64_MAX},
      {"17179869183gb", {}, 17179869183ULL * 1073741824ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_container_size(c.text, c.custom), c.bytes) << c.text;
}

TEST(CreationRules, FileNamesAndSizes) {
  struct NameCase {
    std::string in;
    std::string result;  // the trimmed name, or the refusal
    bool ok;
  };
  const NameCase names[] = {
      {"  a.zip  ", "a.zip", true},
      {"", "Filename must not be empty", false},
      {"a:b", "Filename must not contain path separators", false},
      {"a\\b", "Filename must not contain path separators", false},
      {"a/b", "Filename must not contain path separators", false},
      {"..", "Invalid filename", false},
      {std::string("a\0b", 3), "Filename contains invalid characters", false},
      {std::string(255, 'n'), std::string(255, 'n'), true},
      {std::string(256, 'n'), "Filename too long (max 255 chars)", false},
      {std::string(127, 'n') + "é", std::string(127, 'n') + "é", true},
      {std::string(254, 'n') + "é", "Filename too long (max 255 chars)", false},
  };
  for (const auto& n : names) {
    auto r = check_container_filename(n.in);
    ASSERT_EQ(r.has_value(), n.ok) << n.in;
    EXPECT_EQ(n.ok ? *r : r.error().text(), n.result);
  }
  EXPECT_EQ(compose_container_file_name("Photos.zip.zip", hv::CamouflageKind::Zip), "Photos.zip");
  EXPECT_EQ(compose_container_file_name("Photos.ZIP", hv::CamouflageKind::Zip), "Photos.ZIP.zip");
  EXPECT_EQ(compose_container_file_name("disk", hv::CamouflageKind::Vmdk), "disk.vmdk");

  const auto [outer, hidden] = split_decoy_volume_sizes(10737418240ULL, 22);
  EXPECT_EQ(outer, 8159598984ULL);
  EXPECT_EQ(hidden, 2039899746ULL);
  EXPECT_EQ(split_decoy_volume_sizes(1048576, 512),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // The whole file within each kind's bounds.
  EXPECT_TRUE(container_file_size(10737418240ULL, hv::CamouflageKind::Vmdk));
  EXPECT_EQ(container_file_size(10737418240ULL, hv::CamouflageKind::Zip).error().text(),
            "Invalid size for zip (min: 22 bytes, max: 4294967296 bytes)");
  EXPECT_EQ(container_file_size(UINT64_MAX, hv::CamouflageKind::Iso).error().text(),
            "Requested usable capacity exceeds the maximum container size");
  // Nothing asked for: the smallest container the library makes.
  const auto smallest = container_file_size(0, hv::CamouflageKind::Iso);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(*smallest, *hv::min_container_size(0, 0));
}

TEST(CreationRules, RequestDecoder) {
  const json full = {{"location", "/tmp"}, {"filename", "a"}, {"camouflage", "zip"},
                     {"size", "100m"},     {"password", "p"}, {"enableDecoy", false}};
  auto r = decode_create_container_request(full);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->custom_size_bytes);
  EXPECT_FALSE(r->decoy_password);
  auto arr = decode_create_container_request(
      json::array({"/tmp", "a", "zip", "custom", 5242880, "p", true, "d"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr->custom_size_bytes, 5242880u);
  EXPECT_EQ(arr->decoy_password->view(), "d");
  struct Bad {
    json value;
    std::string reason;
  };
  const Bad bad[] = {
      {json::array({"/tmp", "a"}), "invalid length 2"},
      {[&] {
         json v = full;
         v.erase("password");
         return v;
       }(),
       "missing field `password`"},
      {[&] {
         json v = full;
         v["enableDecoy"] = "yes";
         return v;
       }(),
       "invalid type: string"},
      {[&] {
         json v = full;
         v["customSizeBytes"] = -1;
         return v;
       }(),
       "u64"},
      {"text", "invalid type: string, expected struct CreateContainerRequest"},
  };
  for (const auto& b : bad) {
    auto d = decode_create_container_request(b.value);
    ASSERT_FALSE(d) << b.value.dump();
    EXPECT_NE(d.error().find(b.reason), std::string::npos) << d.error();
  }
}

class CreateAddTest : public HvTest {
 protected:
  json request(const std::string& name, json extra = json::object()) {
    json r = {{"location", dir.path().string()},
              {"filename", name},
              {"camouflage", "zip"},
              {"size", "custom"},
              {"customSizeBytes", 8 * hv::kMiB},
              {"password", std::string(kPassword)},
              {"enableDecoy", false}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return {{"request", r}};
  }
  HvAnswer add(const fs::path& source, json vault_path = nullptr) {
    json args = {{"filePath", source.string()}};
    if (!vault_path.is_null()) args["vaultPath"] = vault_path;
    return call(state, "add_to_hidden_vault", args);
  }
};

TEST_F(CreateAddTest, CreatesLegacyContainersWithAndWithoutADecoy) {
  const auto plain = call(state, "create_container", request("plain"));
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  const std::string p = (dir / "plain.zip").string();
  EXPECT_EQ(plain.value["path"], p);
  EXPECT_EQ(plain.value["camouflageApplied"], true);
  EXPECT_EQ(plain.value["decoyConfigured"], false);
  EXPECT_EQ(plain.value["rescueBlockedReason"], "backup_not_configured");
  EXPECT_EQ(plain.value["sizeBytes"], fs::file_size(p));
  const auto bytes = vk::test::read_file(p);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{'P', 'K', 3, 4}));
  {
    auto c = open_direct(p);
    EXPECT_FALSE(c.v14.has_value());
    hv::drop_container(std::move(c));
  }
  const auto st = call(state, "get_hidden_vault_session_state");
  EXPECT_EQ(st.value["containerPath"], p);
  EXPECT_EQ(st.value["volumeType"], "outer");
  // The new session adds a file without opening the container again.
  const auto before = opens();
  vk::test::write_file(dir / "note.bin", std::vector<std::uint8_t>(100, 7));
  ASSERT_TRUE(add(dir / "note.bin").ok);
  EXPECT_EQ(opens(), before);

  const auto decoy =
      call(state, "create_container",
           request("with-decoy", {{"enableDecoy", true}, {"decoyPassword", "decoy pw"}}));
  ASSERT_TRUE(decoy.ok) << decoy.value.dump();
  EXPECT_EQ(decoy.value["decoyConfigured"], true);
  const std::string d = (dir / "with-decoy.zip").string();
  EXPECT_EQ(call(state, "get_hidden_vault_session_state").value["volumeType"], "hidden");
  EXPECT_EQ(open(d).value["volumeType"], "hidden");
  EXPECT_EQ(open(d, "decoy pw").value["volumeType"], "outer");
  // A decoy password without a decoy is ignored: the outer volume opens with the password.
  ASSERT_TRUE(call(state, "create_container",
                   request("ignored", {{"decoyPassword", "decoy pw"}, {"camouflage", "iso"}}))
                  .ok);
  EXPECT_EQ(open((dir / "ignored.iso").string()).value["volumeType"], "outer");
}

TEST_F(CreateAddTest, V14CreationAndItsRefusals) {
  state->v14_create_allowed.store(true);
  EXPECT_EQ(
      call(state, "create_container", request("x", {{"enableDecoy", true}, {"decoyPassword", 5}}))
          .message(),
      "invalid args `request` for command `create_container`: invalid type: integer `5`, expected "
      "a string");
  EXPECT_EQ(call(state, "create_container",
                 request("x", {{"enableDecoy", true}, {"location", "relative"}}))
                .message(),
            "Validation error: DECOY_UNAVAILABLE");
  const auto made = call(state, "create_container", request("v14", {{"camouflage", ".vmdk"}}));
  ASSERT_TRUE(made.ok) << made.value.dump();
  const std::string p = (dir / "v14.vmdk").string();
  const auto bytes = vk::test::read_file(p);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KDMV");
  auto c = open_direct(p);
  EXPECT_TRUE(c.v14.has_value());
  hv::drop_container(std::move(c));
  vk::test::write_file(dir / "f.bin", std::vector<std::uint8_t>(10, 1));
  EXPECT_TRUE(add(dir / "f.bin").ok);
}

TEST_F(CreateAddTest, CreationRefusalsComeInOrder) {
  struct Case {
    json extra;
    std::string message;
  };
  vk::test::write_file(dir / "taken.zip", {});
  vk::test::write_file(dir / "file", {});
  const Case cases[] = {
      {{{"enableDecoy", true}}, "Validation error: Setting up a decoy needs its own password."},
      {{{"enableDecoy", true}, {"decoyPassword", std::string(kPassword)}},
       "Validation error: The decoy password must differ from your password."},
      {{{"filename", "taken"}}, "Validation error: Container file already exists"},
      {{{"location", (dir / "file").string()}},
       "Validation error: Container location must be a directory"},
      {{{"location", (dir / "none").string()}},
       "Validation error: Container location does not exist"},
      {{{"location", ""}}, "Validation error: Container location must not be empty"},
      {{{"filename", "a/b"}}, "Validation error: Filename must not contain path separators"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(state, "create_container", request("n", c.extra)).message(), c.message)
        << c.extra.dump();
  }
  EXPECT_FALSE(fs::exists(dir / "n.zip"));
  // Without a verified update reply: REQUIRES_ONLINE, but only after the guards.
  state->v14_flags_received.store(false);
  EXPECT_EQ(call(state, "create_container", request("n")).code(), "REQUIRES_ONLINE");
  enter_decoy();
  EXPECT_EQ(call(state, "create_container", request("n", {{"location", ""}})).message(),
            "Validation error: Operation unavailable.");
  lock_and_wipe(*state);
  EXPECT_NE(call(state, "create_container", request("n")).code(), "REQUIRES_ONLINE");
}

TEST_F(CreateAddTest, AddsFilesOfChunkBoundarySizes) {
  const auto p = make_container("c.iso", true, false, 16 * hv::kMiB);
  ASSERT_TRUE(open(p).ok);
  ASSERT_TRUE(call(state, "create_hidden_vault_dir", {{"vaultPath", "/in"}}).ok);
  struct Case {
    std::uint64_t size;
    std::uint32_t chunks;
  };
  for (const Case& c : {Case{0, 0}, Case{1048576, 1}, Case{1048577, 2}}) {
    std::vector<std::uint8_t> content(c.size);
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const auto src = dir / ("s" + std::to_string(c.size));
    vk::test::write_file(src, content);
    const std::string target = "/in/f" + std::to_string(c.size);
    const auto a = add(src, target);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["vaultPath"], target);
    EXPECT_EQ(a.value["sizeBytes"], c.size);
    EXPECT_EQ(a.value["encrypted"], true);
    EXPECT_EQ(a.value["directoryPath"], "/in");
    EXPECT_EQ(a.value["directoryEntries"].back()["path"], target);
    close_session_vault(*state);  // read what is on disk
    auto cont = open_direct(p);
    const auto* e = hv::find_vault_entry(*cont.volume, target);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*hv::total_chunk_count(e->chunks), c.chunks);
    auto back = hv::read_vault_file(cont, target, 0, c.size);
    ASSERT_TRUE(back);
    EXPECT_TRUE(
        std::equal(content.begin(), content.end(), back->bytes().begin(), back->bytes().end()));
    hv::drop_container(std::move(cont));
  }
  // The source's own name, or "file" when it is not UTF-8.
  vk::test::write_file(dir / "plain name.txt", {1});
  EXPECT_EQ(add(dir / "plain name.txt").value["vaultPath"], "/plain name.txt");
  vk::test::write_file(dir / std::string("bad\xff"), {1});
  EXPECT_EQ(add(dir / std::string("bad\xff")).value["vaultPath"], "/file");
  const auto missing = add(dir / "plain name.txt", "/nowhere/x");
  EXPECT_EQ(missing.code(), "INTERNAL_ERROR");
  EXPECT_EQ(call(state, "list_hidden_vault_files").value.size(), 3u);
  // Decoy sessions are refused before the source is looked at; no session is VAULT_LOCKED.
  ASSERT_TRUE(call(state, "close_hidden_vault").ok);
  EXPECT_EQ(add(dir / "plain name.txt").code(), "VAULT_LOCKED");
  enter_decoy();
  EXPECT_EQ(add(dir / "does-not-exist").message(), "Validation error: Operation unavailable.");
}

// The content step on an open container with a source whose size differs from the one recorded.
TEST_F(CreateAddTest, ASourceThatChangesSizeLeavesNoEntry) {
  const auto p = make_container("c.iso");
  auto c = open_direct(p);
  ASSERT_TRUE(hv::overwrite_vault_file(c, "/keep.txt", bytes_of("keep")));
  vk::test::write_file(dir / "src", std::vector<std::uint8_t>(3 * 1048576 + 5, 9));
  struct Case {
    std::uint64_t recorded;
    std::string message;
  };
  for (const Case& k :
       {Case{3 * 1048576, "File changed while importing: read 3145729 of 3145728 bytes"},
        Case{3 * 1048576 + 100, "File changed while importing: read 3145733 of 3145828 bytes"}}) {
    const int fd = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = import_file_content(c, fd, "/grown", k.recorded);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(r.error().text(), k.message);
    EXPECT_FALSE(hv::vault_path_exists(c, "/grown"));
  }
  hv::drop_container(std::move(c));
  auto again = open_direct(p);
  EXPECT_FALSE(hv::vault_path_exists(again, "/grown"));
  EXPECT_TRUE(hv::vault_path_exists(again, "/keep.txt"));
  hv::drop_container(std::move(again));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The container after a crash: it opens, the earlier file is intact, and the target is either
// absent or the whole source.
void check_after_crash(hv::HvResult<hv::OpenContainer> opened,
                       const std::vector<std::uint8_t>& source, const std::string& context,
                       std::size_t& complete) {
  ASSERT_TRUE(opened) << context << ": " << opened.error().diagnostic();
  hv::OpenContainer& c = *opened;
  auto keep = hv::read_vault_file(c, "/earlier.bin", 0, 4);
  ASSERT_TRUE(keep) << context;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keep->bytes().data()), 4), "keep") << context;
  if (const auto* e = hv::find_vault_entry(*c.volume, "/added.bin")) {
    ASSERT_EQ(e->size, source.size()) << context;
    auto back = hv::read_vault_file(c, "/added.bin", 0, source.size());
    ASSERT_TRUE(back) << context;
    EXPECT_TRUE(
        std::equal(source.begin(), source.end(), back->bytes().begin(), back->bytes().end()))
        << context;
    ++complete;
  }
  c.dirty = false;
  hv::drop_container(std::move(c));
}

TEST_F(CreateAddTest, AddSigkill) {
  const auto p = make_container("kill.iso", true, false, 80 * hv::kMiB);
  put_files(p, {{"/earlier.bin", "keep"}});
  const auto source = pattern(64 * 1048576, 77);
  vk::test::write_file(dir / "big.bin", source);
  std::mt19937 rng(20261218);
  std::size_t complete = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto c = hv::open_container(p, bytes_of(kPassword), vk::test::kLoginArk);
      if (!c) ::_exit(3);
      const int fd = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
      (void)hv::remove_vault_entry(*c, "/added.bin");
      auto r = import_file_content(*c, fd, "/added.bin", source.size());
      ::_exit(r ? 0 : 4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    check_after_crash(hv::open_container(p, bytes_of(kPassword), vk::test::kLoginArk), source,
                      "round " + std::to_string(round), complete);
  }
  RecordProperty("complete_rounds", static_cast<int>(complete));
}

TEST_F(CreateAddTest, AddPowerCut) {
  const auto p = make_container("cut.iso", true, false, 12 * hv::kMiB);
  put_files(p, {{"/earlier.bin", "keep"}});
  const auto image = vk::test::read_file(p);
  const auto source = pattern(2 * 1048576 + 300, 5);
  vk::test::write_file(dir / "src.bin", source);
  const auto open_disk = [&](vk::test::CrashDisk& disk) {
    return hv::open_container_file(
        p, [&]() -> hv::HvResult<std::unique_ptr<hv::FileIo>> { return disk.open(); },
        bytes_of(kPassword), vk::test::kLoginArk);
  };
  const auto run_add = [&](vk::test::CrashDisk& disk, std::optional<std::size_t> cut) {
    auto c = open_disk(disk);
    ASSERT_TRUE(c);
    if (cut) disk.fail_at_op(*cut);
    const int fd = ::open((dir / "src.bin").c_str(), O_RDONLY | O_CLOEXEC);
    (void)import_file_content(*c, fd, "/added.bin", source.size());
    ::close(fd);
    c->dirty = false;  // a dead process writes nothing more
    hv::drop_container(std::move(*c));
  };
  vk::test::CrashDisk counting(image);
  {
    auto c = open_disk(counting);
    ASSERT_TRUE(c);
    hv::drop_container(std::move(*c));
  }
  const std::size_t at_open = counting.ops();
  run_add(counting, std::nullopt);
  const std::size_t total = counting.ops();
  ASSERT_GT(total, at_open + 3);
  std::size_t complete = 0;
  for (std::size_t k = at_open; k <= total; ++k) {
    for (const auto model : {vk::test::CrashModel::PowerCut, vk::test::CrashModel::ProcessCrash}) {
      vk::test::CrashDisk disk(image);
      run_add(disk, k);
      const auto recovered = disk.recover(model, 1000 + k);
      vk::test::CrashDisk after(recovered);
      check_after_crash(open_disk(after), source, "cut " + std::to_string(k), complete);
    }
  }
  EXPECT_GE(complete, 1u);
}

// lock_app while a 256 MiB file is being added (held after its third chunk): the lock answers
// without waiting for the copy, with the container's keys gone and no work left on it, and the
// add answers that it was stopped; the file is not in the vault, which opens as it was.
TEST_F(CreateAddTest, ALockDuringAnAddAnswersAtOnceAndTheAddSaysItWasStopped) {
  const std::string p = make_container("big.zip", true, false, 300 * hv::kMiB);
  ASSERT_TRUE(open(p).ok);
  const fs::path source = dir / "big.bin";
  constexpr std::uint64_t kSize = 256 * hv::kMiB;
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  std::optional<std::future<void>> locked;
  {
    HoldWorkAt hold(*state, 3);
    auto added = start(state, "add_to_hidden_vault", {{"filePath", source.string()}});
    hold.wait_until_held();
    locked = std::async(std::launch::async, [&] { lock_app(*state, nullptr); });
    ASSERT_EQ(locked->wait_for(std::chrono::seconds(1)), std::future_status::ready);
    // What the lock left behind when it answered: no mounted container, no work on it.
    EXPECT_FALSE(*state->session_vault.lock_ignoring_poison());
    EXPECT_TRUE(wait_for_container_work(*state, std::chrono::nanoseconds(0)));
    const auto answer = added->wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), "Validation error: the vault was locked; the file was not added");
    EXPECT_LT(hold.last_chunks(), kSize / hv::kMiB);
  }
  auto c = open_direct(p);
  EXPECT_FALSE(hv::vault_path_exists(c, "/big.bin"));
  auto listing = hv::list_vault_directory(c, "/");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
  hv::drop_container(std::move(c));
}

// An add that does not get to its next chunk (held there until the lock has answered): the lock
// does not wait for it and answers first; the add, once it goes on, stops, drops the container
// and its keys itself, and says it was stopped.
TEST_F(CreateAddTest, ALockAnswersBeforeAnAddThatIsStuckInTheMiddleOfAChunk) {
  const std::string p = make_container("stuck.zip", true, false, 40 * hv::kMiB);
  ASSERT_TRUE(open(p).ok);
  const fs::path source = dir / "stuck.bin";
  vk::test::write_file(source, std::vector<std::uint8_t>(32 * hv::kMiB, 9));
  HoldWorkAt hold(*state, 3, /*until_released=*/true);
  auto added = start(state, "add_to_hidden_vault", {{"filePath", source.string()}});
  hold.wait_until_held();
  lock_app(*state, nullptr);
  // The lock has answered while the add is still held in its copy.
  EXPECT_EQ(hold.last_chunks(), 3u);
  EXPECT_FALSE(wait_for_container_work(*state, std::chrono::nanoseconds(0)));
  EXPECT_FALSE(*state->is_unlocked.lock_ignoring_poison());
  EXPECT_FALSE(state->hidden_vault_session.lock_ignoring_poison()->has_value());
  hold.release();
  const auto answer = added->wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message(), "Validation error: the vault was locked; the file was not added");
  {
    // The add let go of a container without keys or volume.
    auto slot = state->session_vault.lock_ignoring_poison();
    auto* mounted = dynamic_cast<MountedSessionContainer*>(slot->get());
    if (mounted != nullptr) {
      EXPECT_FALSE(mounted->container.volume_key.has_value());
      EXPECT_FALSE(mounted->container.volume.has_value());
      EXPECT_TRUE(mounted->container.content_key.empty());
    }
  }
  EXPECT_TRUE(wait_for_container_work(*state, std::chrono::nanoseconds(0)));
  auto c = open_direct(p);
  EXPECT_FALSE(hv::vault_path_exists(c, "/stuck.bin"));
  hv::drop_container(std::move(c));
}

// A second add that was asked for before the lock but reaches the container only after a stuck
// first add lets go of it (which drops the container's keys): it must not open the container
// again with the copies of the session's secrets it took, since the session is over. It answers
// that it was stopped, and nothing was opened after the lock. A reading command waiting there
// too does not open it either (it would stay mounted, keys and all, after the lock).
TEST_F(CreateAddTest, AnAddThatReachesTheContainerAfterTheLockDoesNotOpenItAgain) {
  const std::string p = make_container("queued.zip", true, false, 40 * hv::kMiB);
  ASSERT_TRUE(open(p).ok);
  const fs::path first = dir / "first.bin";
  const fs::path second = dir / "second.bin";
  vk::test::write_file(first, std::vector<std::uint8_t>(32 * hv::kMiB, 7));
  vk::test::write_file(second, std::vector<std::uint8_t>(1000, 8));
  HoldWorkAt hold(*state, 3, /*until_released=*/true);
  auto held = start(state, "add_to_hidden_vault", {{"filePath", first.string()}});
  hold.wait_until_held();
  // The second add's command runs here, so that it has taken its copies of the session before
  // the lock; its copy waits for the container in the background.
  auto queued = std::make_shared<WaitingResponder>();
  {
    const std::string name = "add_to_hidden_vault";
    CommandContext ctx{name, Args(name, json{{"filePath", second.string()}}), state, nullptr,
                       queued};
    add_to_hidden_vault_command(ctx);
  }
  // A reading command likewise.
  auto reading = std::make_shared<WaitingResponder>();
  {
    const std::string name = "load_vault_playlists";
    CommandContext ctx{name, Args(name, json::object()), state, nullptr, reading};
    load_vault_playlists_command(ctx);
  }
  lock_app(*state, nullptr);
  const std::uint64_t opens = *state->session_vault_opens.lock_ignoring_poison();
  hold.release();
  EXPECT_FALSE(held->wait().ok);
  const auto answer = queued->wait();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.message(), "Validation error: the vault was locked; the file was not added");
  EXPECT_FALSE(reading->wait().ok);
  EXPECT_EQ(*state->session_vault_opens.lock_ignoring_poison(), opens);
  EXPECT_TRUE(wait_for_container_work(*state, std::chrono::nanoseconds(0)));
  {
    // No container with keys is left mounted after the lock.
    auto slot = state->session_vault.lock_ignoring_poison();
    auto* mounted = dynamic_cast<MountedSessionContainer*>(slot->get());
    if (mounted != nullptr) {
      EXPECT_FALSE(mounted->container.volume_key.has_value());
      EXPECT_FALSE(mounted->container.volume.has_value());
      EXPECT_TRUE(mounted->container.content_key.empty());
    }
  }
  auto c = open_direct(p);
  EXPECT_FALSE(hv::vault_path_exists(c, "/first.bin"));
  EXPECT_FALSE(hv::vault_path_exists(c, "/second.bin"));
  hv::drop_container(std::move(c));
}

// A lock that comes after the add saved its file: the add answers success with its listing, not
// "No open vault.", and the file is in the vault.
TEST_F(CreateAddTest, AnAddSavedBeforeTheLockAnswersSuccess) {
  const std::string p = make_container("after.zip");
  ASSERT_TRUE(open(p).ok);
  vk::test::write_file(dir / "note.bin", std::vector<std::uint8_t>(3 * hv::kMiB, 5));
  {
    HoldWorkAt hold(*state, ContainerWork::kSavedChunks);
    auto added = start(state, "add_to_hidden_vault", {{"filePath", (dir / "note.bin").string()}});
    hold.wait_until_held();
    lock_app(*state, nullptr);
    const auto answer = added->wait();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["vaultPath"], "/note.bin");
    EXPECT_EQ(answer.value["sizeBytes"], 3 * hv::kMiB);
    EXPECT_EQ(answer.value["directoryEntries"].size(), 1u);
  }
  EXPECT_EQ(read_vault_file(p, "/note.bin"), std::string(3 * hv::kMiB, '\x05'));
}

// The checked file is replaced by a FIFO (and, in a second round, by a link to one) once the add
// holds the container, before it opens the file: the add opens it without waiting for a writer,
// refuses it, and the lock that follows answers.
TEST_F(CreateAddTest, AFifoPutInPlaceOfTheCheckedFileIsRefusedWithoutBlocking) {
  const std::string p = make_container("fifo.zip");
  ASSERT_TRUE(open(p).ok);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool link;
    const char* message;
  };
  const Case cases[] = {
      {"fifo", false, "Validation error: File is not a regular file"},
      {"link to a fifo", true, "Filesystem error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / (std::string("source-") + (c.link ? "l" : "f"));
    vk::test::write_file(source, std::vector<std::uint8_t>(10, 1));
    std::atomic<int> swaps{0};
    set_container_work_hook([&](AppState& s, std::uint64_t chunks) {
      if (&s != state.get() || chunks != 0 || swaps++ != 0) return;
      fs::remove(source);
      if (c.link) {
        fs::create_symlink(fifo, source);
      } else {
        (void)::mkfifo(source.c_str(), 0600);
      }
    });
    const auto answer = add(source);
    set_container_work_hook(nullptr);
    EXPECT_EQ(swaps.load(), 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), c.message);
    fs::remove(source);
  }
  lock_app(*state, nullptr);
  EXPECT_FALSE(*state->session_vault.lock_ignoring_poison());
}

}  // namespace
}  // namespace vk::app::test
