/*
 * Calls the updater's functions directly, from reading the manifest to replacing the program file.
 * In the fixture's tests, publish() puts a signed artefact on the local server, write_manifest()
 * announces it, updater_check() turns the manifest into an offer and
 * updater_download_and_install() fetches, verifies and installs it. Where the download itself must
 * refuse something, the offer is built by hand, so that the check cannot stop it earlier. The
 * tests without the fixture need no server: they stage files in a folder of their own or parse
 * settings. Refusals are compared by their error text, and after refused downloads the program
 * must be unchanged.
 */
#include "host/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "fixtures/updater/update_fixture.h"

namespace {

using namespace update_fixture;
using UpdaterTest = UpdateFixture;

const std::string kNewProgram = "#!/bin/sh\necho new program\n";
// The release artefact this build installs: package name, signed version, platform.
const std::string kArtefact = "quenvar-synth-1.0.20-linux-x86_64";

// This process's resident memory in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // A line such as "VmRSS:     5120 kB" gives 5120: substr(6) drops the label, and stol skips the
  // blanks and stops at the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  // No such line was found, or the file could not be read.
  return -1;
}

// The running version is 1.0.19. 1.1.0-beta.1 is newer because its minor number decides before the
// pre-release tag counts; 1.0.19-rc.1 sorts below 1.0.19, and 1.0.19+rebuild.2 equals it because
// build metadata has no rank.
TEST_F(UpdaterTest, AnUpdateIsOfferedOnlyForAStrictlyNewerVersion) {
  const std::string sig = publish(kArtefact, kNewProgram, "1.0.20");
  struct Case {
    const char* version;
    bool offered;
  };
  for (const Case c : {Case{"1.0.20", true}, Case{"v1.0.20", true}, Case{"1.1.0-beta.1", true},
                       Case{"2.0.0", true}, Case{"1.0.19", false}, Case{"v1.0.19", false},
                       Case{"1.0.19+rebuild.2", false}, Case{"1.0.19-rc.1", false},
                       Case{"1.0.18", false}, Case{"0.9.99", false}}) {
    // The signature is for 1.0.20 whatever version is announced. The check still offers 2.0.0 with
    // it: the signed version is compared with the announced one only at download.
    write_manifest(c.version, url(kArtefact), sig);
    auto r = updater_check(settings(), kRunning);
    ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
    EXPECT_EQ(r.value().has_value(), c.offered) << c.version;
    if (r.value()) {
      // The version is passed on as the manifest writes it, so "v1.0.20" keeps its v.
      EXPECT_EQ(r.value()->version, c.version);
      EXPECT_EQ(r.value()->notes, "Brighter pads.");
      EXPECT_EQ(r.value()->pub_date, "2026-01-15T12:00:00Z");
      EXPECT_EQ(r.value()->url, url(kArtefact));
      EXPECT_EQ(r.value()->signature, sig);
    }
  }
}

TEST_F(UpdaterTest, AVerifiedUpdateReplacesTheProgramKeepingItsMode) {
  // Large enough to arrive in several chunks.
  std::string bytes = kNewProgram + std::string(300000, '#');
  write_manifest("1.0.20", url(kArtefact), publish(kArtefact, bytes, "1.0.20"));
  // Through a symbolic link, as a launcher might call the program: the file itself is replaced.
  const std::string link = dir + "/quenvar-synth-link";
  std::filesystem::create_symlink(program, link);
  UpdaterSettings s = settings();
  s.install_path = link;

  auto offer = updater_check(s, kRunning);
  // An error and "no newer version" are different results: the latter is ok() with an empty
  // optional. error() is read only when the call failed.
  ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "no offer" : offer.error());
  std::size_t received = 0;
  std::optional<std::uint64_t> announced;
  auto done = updater_download_and_install(s, *offer.value(),
                                           [&](std::size_t n, std::optional<std::uint64_t> total) {
                                             // n is the size of this chunk, so the chunks are
                                             // added up; total is the length the server announced,
                                             // if it did.
                                             received += n;
                                             announced = total;
                                           });
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(received, bytes.size());
  EXPECT_EQ(announced, bytes.size());
  // A rename onto the link's own path would have put a plain file in its place and left the real
  // program old.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  expect_installed(bytes);
}

TEST_F(UpdaterTest, RefusedDownloadsInstallNothing) {
  // A second signing key, which is not the one settings() accepts.
  make_key("other");
  const std::string name = kArtefact;
  const std::string good = publish(name, kNewProgram, "1.0.20");
  const std::string by_other = publish("by-other", kNewProgram, "1.0.20", "other");
  // The last argument makes publish() sign in the legacy way, over the file itself instead of its
  // hash.
  const std::string legacy = publish("legacy", kNewProgram, "1.0.20", "release", true);
  // Correctly signed for 1.0.20; the case below announces it as 1.0.21, as if an old release were
  // passed off as a new one.
  const std::string old_artefact = publish("old", kNewProgram, "1.0.20");
  const std::string equal = publish("equal", kNewProgram, "1.0.19");
  std::string edited = good;
  // Both texts are 14 characters long, so only the version digit in the trusted comment changes.
  // The file's own signature still matches; the separate signature over the comment has to catch
  // the edit.
  edited.replace(edited.find("version:1.0.20"), 14, "version:1.0.21");
  publish("tampered", kNewProgram, "1.0.20");
  // Replaces the file after it was signed, leaving its .minisig as it was.
  write_file(root + "/tampered", kNewProgram + "rm -rf ~\n");
  const std::string tampered = read_file(root + "/tampered.minisig");

  struct Case {
    const char* what;
    UpdateInfo info;
    const char* error;
  };
  // The cases about addresses, sizes, timeouts and missing files carry the valid signature `good`,
  // so a bad signature cannot be the reason for their refusal.
  const Case cases[] = {
      {"tampered download", offer("1.0.20", url("tampered"), tampered),
       "the file's signature does not verify"},
      {"signed with another key", offer("1.0.20", url("by-other"), by_other),
       "the signature was made with another key"},
      {"legacy signature", offer("1.0.20", url("legacy"), legacy),
       "legacy (not prehashed) signatures are refused"},
      {"edited trusted comment", offer("1.0.21", url(name), edited),
       "the trusted comment's signature does not verify"},
      {"old artefact announced as new", offer("1.0.21", url("old"), old_artefact),
       "the signed version 1.0.20 differs from the announced version 1.0.21"},
      {"same version as the running one", offer("1.0.19", url("equal"), equal),
       "the signed version 1.0.19 is not newer than 1.0.19"},
      {"plain http download",
       offer("1.0.20", "http://127.0.0.1:" + std::to_string(port) + "/" + name, good),
       "refused to fetch the update download over plain http"},
      {"redirect to http", offer("1.0.20", url("redirect?to=http://127.0.0.1:1/" + name), good),
       "refused a redirect of the update download to a non-https address"},
      {"endless body", offer("1.0.20", url("endless"), good),
       "the update download is larger than 1048576 bytes"},
      {"announced oversized body", offer("1.0.20", url("huge"), good),
       "the update download is larger than 1048576 bytes"},
      {"slow body", offer("1.0.20", url("slow"), good), "fetching the update download timed out"},
      {"missing file", offer("1.0.20", url("nothing-here"), good),
       "the update download server answered HTTP status 404"},
  };
  UpdaterSettings s = settings();
  // 1 << 20 is the 1048576 in the expected messages. The endless body has to be stopped by
  // counting what arrives, whatever length was or was not announced.
  s.download_max_bytes = 1 << 20;
  for (const Case& c : cases) {
    // The progress callback may be null.
    auto r = updater_download_and_install(s, c.info, nullptr);
    // Success is mapped to a text that no case expects, so an unwanted install shows up as a
    // mismatch.
    EXPECT_EQ(r.ok() ? "(installed)" : r.error(), c.error) << c.what;
    expect_nothing_installed();
  }
}

TEST_F(UpdaterTest, OnlyTheArtefactOfThisPlatformAndTheSignedVersionInstalls) {
  // The expected name is put together from the package name, the signed version and this platform,
  // so the refusals below share one message.
  const std::string refused = "the signed file name is not \"" + kArtefact + "\"";
  struct Case {
    const char* what;
    std::string path;         // where the manifest says the download is
    std::string signed_name;  // the file name its signature carries
    std::string error;        // empty: installed
  };
  // Location and signed name vary separately, to show that only the signed name counts. In the
  // case with two files, the tab starts a second file: field holding the right name; accepting any
  // matching field, or just the last, would let it through. The one case that installs stands
  // last, so the refusals before it are judged against the original program.
  const Case cases[] = {
      {"another platform's artefact", "quenvar-synth-1.0.20-linux-aarch64",
       "quenvar-synth-1.0.20-linux-aarch64", refused},
      {"another platform's artefact under this platform's name", kArtefact,
       "quenvar-synth-1.0.20-linux-aarch64", refused},
      {"another file of the same release", "quenvar-synth-1.0.20.tar.gz",
       "quenvar-synth-1.0.20.tar.gz", refused},
      {"an older release's artefact", "quenvar-synth-1.0.18-linux-x86_64",
       "quenvar-synth-1.0.18-linux-x86_64", refused},
      {"a signature naming two files", kArtefact, "quenvar-synth-1.0.20.tar.gz\tfile:" + kArtefact,
       refused},
      // The URL's own name does not matter: the signed one does.
      {"the right one under any URL", "download", kArtefact, ""},
  };
  for (const Case& c : cases) {
    // Each case has its own bytes, so the content found in the program can only come from that
    // case.
    const std::string bytes = kNewProgram + "# " + c.what + "\n";
    const std::string sig = publish(c.path, bytes, "1.0.20", "release", false, c.signed_name);
    auto r = updater_download_and_install(settings(), offer("1.0.20", url(c.path), sig), nullptr);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.what;
    if (c.error.empty())
      EXPECT_EQ(read_file(program), bytes) << c.what;
    else
      expect_nothing_installed();
  }
}

TEST_F(UpdaterTest, TheDownloadIsStreamedToAFileBesideTheProgramNotKeptInMemory) {
  const std::string sig = publish(kArtefact, kNewProgram, "1.0.20");
  UpdaterSettings s = settings();
  // 96 << 20 is the 100663296 in the expected message. The body never ends, so the download runs
  // until it reaches this cap.
  s.download_max_bytes = 96ull << 20;
  // Taken after publishing and setting up, so that only growth during the download counts. Values
  // are in KiB: the limit of 16 * 1024 further down is 16 MiB.
  const long baseline = resident_kib();
  long peak = baseline;
  std::uint64_t received = 0, next_look = 0;
  // Set when a look finds a temporary file exactly as long as the bytes reported so far. That
  // holds only if a chunk is written out before its callback runs.
  bool on_disk = false;
  auto r = updater_download_and_install(
      s, offer("1.0.20", url("endless"), sig), [&](std::size_t n, std::optional<std::uint64_t>) {
        received += n;
        // Reading /proc and listing the folder for every chunk would be slow, so it is done about
        // every 4 MiB. next_look starts at 0, so the first chunk is looked at too.
        if (received < next_look) return;
        next_look = received + (4 << 20);
        peak = std::max(peak, resident_kib());
        // What has arrived is already in a temporary file beside the program.
        for (const auto& e : std::filesystem::directory_iterator(dir + "/bin"))
          if (e.path().filename().string().rfind(".quenvar-synth.update-", 0) == 0 &&
              e.file_size() == received)
            on_disk = true;
      });
  EXPECT_EQ(r.ok() ? "(installed)" : r.error(),
            "the update download is larger than 100663296 bytes");
  // The memory figure means something only if far more than the permitted growth has passed
  // through.
  EXPECT_GT(received, 64u << 20);
  EXPECT_TRUE(on_disk);
  // The body's 96 MiB never pass through memory; a little for buffers is fine.
  EXPECT_LT(peak - baseline, 16 * 1024)
      << "resident memory grew by " << (peak - baseline) << " KiB";
  expect_nothing_installed();
}

TEST_F(UpdaterTest, StaleTemporaryFilesOfAnInterruptedInstallAreRemovedAndNothingElse) {
  const std::string bin = dir + "/bin";
  const std::string precious = dir + "/precious";
  write_file(precious, "keep me");
  const std::string prefix = bin + "/.quenvar-synth.update-";
  struct Case {
    const char* what;
    std::string path;
    bool removed;
  };
  // The paths built from the prefix end in six characters, except "a1B2c3d" with seven, which must
  // therefore stay. For the others it is the kind of file, its owner or its lock that decides, not
  // the name.
  const Case cases[] = {
      {"left by an interrupted install", prefix + "a1B2c3", true},
      {"left by an interrupted install, still executable", prefix + "Zz9Yy8", true},
      {"a link to another file", prefix + "Lnk001", false},
      {"a FIFO", prefix + "Fifo01", false},
      {"a folder", prefix + "Dir001", false},
      {"a file of another user", prefix + "Other1", false},
      {"held by a download still running", prefix + "Busy01", false},
      {"another name", prefix + "a1B2c3d", false},
      {"another program's file", bin + "/.other.update-a1B2c3", false},
  };
  write_file(cases[0].path, "half an update");
  write_file(cases[1].path, "half an update");
  // Having already been given an executable mode must not protect a leftover.
  chmod(cases[1].path.c_str(), 0751);
  std::filesystem::create_symlink(precious, cases[2].path);
  ASSERT_EQ(mkfifo(cases[3].path.c_str(), 0600), 0);
  std::filesystem::create_directory(cases[4].path);
  // Only root can give a file to another user: as anyone else that case is left out.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    write_file(cases[5].path, "not ours");
    ASSERT_EQ(chown(cases[5].path.c_str(), 65534, 65534), 0);
  } else {
    std::cout << "[ SKIPPED  ] case \"" << cases[5].what
              << "\": giving a file to another user needs root" << std::endl;
    // Also notes the omitted case in the test report, where the console line would not appear.
    RecordProperty("skipped", std::string(cases[5].what) + ": needs root");
  }
  write_file(cases[6].path, "in progress");
  const int busy = open(cases[6].path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  // A flock lock belongs to the open file description, not to the process. When the updater opens
  // the same file itself, it meets this lock as it would one held by another instance.
  ASSERT_EQ(flock(busy, LOCK_EX | LOCK_NB), 0);
  write_file(cases[7].path, "x");
  write_file(cases[8].path, "x");

  write_manifest("1.0.20", url(kArtefact), publish(kArtefact, kNewProgram, "1.0.20"));
  auto offered = updater_check(settings(), kRunning);
  ASSERT_TRUE(offered.ok() && offered.value()) << (offered.ok() ? "no offer" : offered.error());
  // The clean-up is never called by name here: it has to happen in the course of an ordinary check
  // and install.
  auto r = updater_download_and_install(settings(), *offered.value(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(program), kNewProgram);
  // Closing gives up the lock, so it must stay open until the install is over; otherwise the file
  // would count as stale.
  close(busy);
  for (const Case& c : cases) {
    // This file was never created, so the test below would take it for removed.
    if (!as_root && &c == &cases[5]) continue;
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report on the file it points to.
    EXPECT_EQ(lstat(c.path.c_str(), &st) != 0, c.removed) << c.what;
  }
  // Removing or emptying through the link would have hit this file.
  EXPECT_EQ(read_file(precious), "keep me");
}

TEST_F(UpdaterTest, MalformedManifestsAreRefusedWhole) {
  // The manifest carries the whole .minisig text in base64, which is why it is encoded here. One
  // case below encodes "hello" instead: valid base64, but not a signature file.
  const std::string sig = b64(publish(kArtefact, kNewProgram, "1.0.20"));
  const std::string dl = url(kArtefact);
  // Joins raw text, so that wrong types and missing fields can be written. version_field is a
  // complete name and value, and extra brings its own leading comma.
  const auto manifest = [&](const std::string& version_field, const std::string& platforms,
                            const std::string& extra = "") {
    return "{" + version_field + extra + ", \"platforms\": {" + platforms + "}}";
  };
  // A valid entry for this platform. Cases that include it fail because of something else in the
  // manifest.
  const std::string mine =
      "\"linux-x86_64\": {\"url\": \"" + dl + "\", \"signature\": \"" + sig + "\"}";
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  // Only one leading v is dropped: "vv1.0.20" leaves "v1.0.20", which is not a version. A broken
  // entry for another platform refuses the whole manifest even though this platform's entry is
  // good.
  const Case cases[] = {
      {"not JSON", "{\"version\": \"1.0.20\"", "not valid JSON"},
      {"an array", "[]", "not a JSON object"},
      {"no version", manifest("\"v\": 1", mine), "no \"version\" text"},
      {"numeric version", manifest("\"version\": 1.2", mine), "no \"version\" text"},
      {"unparsable version", manifest("\"version\": \"1.0\"", mine), "invalid version \"1.0\""},
      {"two leading v", manifest("\"version\": \"vv1.0.20\"", mine), "invalid version"},
      {"bad date", manifest("\"version\": \"1.0.20\"", mine, ", \"pub_date\": \"yesterday\""),
       "\"pub_date\" is not an RFC 3339"},
      {"numeric notes", manifest("\"version\": \"1.0.20\"", mine, ", \"notes\": 5"),
       "\"notes\" is not a text"},
      {"another platform's entry broken",
       manifest("\"version\": \"1.0.20\"",
                mine + ", \"darwin-aarch64\": {\"url\": \"" + dl + "\"}"),
       "platform \"darwin-aarch64\" has no \"signature\" text"},
      {"no entry for this platform",
       manifest("\"version\": \"1.0.20\"",
                "\"windows-x86_64\": {\"url\": \"" + dl + "\", \"signature\": \"" + sig + "\"}"),
       "no entry for \"linux-x86_64\""},
      {"http download URL",
       manifest(
           "\"version\": \"1.0.20\"",
           "\"linux-x86_64\": {\"url\": \"http://example.com/x\", \"signature\": \"" + sig + "\"}"),
       "the download URL is not https"},
      {"signature not base64",
       manifest("\"version\": \"1.0.20\"",
                "\"linux-x86_64\": {\"url\": \"" + dl + "\", \"signature\": \"#!\"}"),
       "the signature is not base64"},
      {"signature not a minisign file",
       manifest("\"version\": \"1.0.20\"", "\"linux-x86_64\": {\"url\": \"" + dl +
                                               "\", \"signature\": \"" + b64("hello") + "\"}"),
       "invalid signature: expected four lines"},
      // An old version must not hide a broken manifest: validation comes before comparing.
      {"broken manifest of an older version",
       manifest("\"version\": \"1.0.1\"", mine + ", \"other\": 3"),
       "platform \"other\" is not an object"},
  };
  for (const Case& c : cases) {
    write_manifest(c.body);
    auto r = updater_check(settings(), kRunning);
    ASSERT_FALSE(r.ok()) << c.what;
    // The common prefix and the specific reason are searched for separately, as parts of the
    // message, because the full text can hold more than either.
    EXPECT_NE(r.error().find("malformed update manifest: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST_F(UpdaterTest, TheManifestComesOnlyOverVerifiedHttpsWithinItsCap) {
  write_manifest("1.0.20", url(kArtefact), publish(kArtefact, kNewProgram, "1.0.20"));
  const std::string http_port = "http://127.0.0.1:" + std::to_string(port);
  // The manifest behind a chain of `hops` https redirects.
  const auto redirected = [&](int hops) {
    std::string at = url("updates/latest.json");
    // Wraps from the inside out: with two hops the first address redirects to a second redirect,
    // which leads to the manifest; with none the result is the manifest's own address.
    for (int i = 0; i < hops; ++i) at = url("redirect?to=" + at);
    return at;
  };
  struct Case {
    const char* what;
    std::string endpoint;
    bool system_cas;  // leave out the test CA
    const char* error;
  };
  const Case cases[] = {
      {"plain http endpoint", http_port + "/updates/latest.json", false,
       "refused to fetch the update manifest over plain http"},
      {"redirect to http", url("redirect?to=" + http_port + "/updates/latest.json"), false,
       "refused a redirect of the update manifest to a non-https address"},
      {"six redirects", redirected(6), false, "too many redirects fetching the update manifest"},
      {"endless body", url("endless"), false, "the update manifest is larger than 65536 bytes"},
      {"oversized body", url("huge"), false, "the update manifest is larger than 65536 bytes"},
      {"slow body", url("slow"), false, "fetching the update manifest timed out"},
      {"server error", url("status/500"), false,
       "the update manifest server answered HTTP status 500"},
      {"unknown certificate authority", url("updates/latest.json"), true,
       "the update manifest server's certificate could not be verified"},
  };
  for (const Case& c : cases) {
    UpdaterSettings s = settings();
    // A single endpoint, so that no other one can make up for the failure under test.
    s.endpoints = {c.endpoint};
    // Without a bundle the system's certificate store is used, and the test server's CA is not in
    // it.
    if (c.system_cas) s.ca_bundle_path.clear();
    auto r = updater_check(s, kRunning);
    EXPECT_EQ(r.ok() ? "(offered)" : r.error(), c.error) << c.what;
  }
  // Redirects that stay on https are followed, up to five.
  UpdaterSettings s = settings();
  // Together with the refused six above, this pins the limit at exactly five.
  s.endpoints = {redirected(5)};
  auto r = updater_check(s, kRunning);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().has_value());
}

TEST(UpdaterInstall, ProgramsThatCannotBeReplacedAreReportedAndLeftAlone) {
  const std::string d = make_test_dir("qs-install");
  const std::string file = d + "/program";
  write_file(file, "old");
  struct Case {
    const char* what;
    std::string target;
    const char* error;
  };
  const Case cases[] = {
      {"missing program", d + "/absent", "cannot find the program to replace"},
      {"a folder", d, "the program to replace is not a regular file"},
  };
  for (const Case& c : cases) {
    // Refused at staging, before anything would be downloaded.
    auto r = updater_stage(c.target);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
  // Nothing downloaded: nothing installed, and the empty temporary file goes.
  auto staged = updater_stage(file);
  ASSERT_TRUE(staged.ok()) << staged.error();
  // The staged file is moved in, so updater_install() owns it and has to remove it when it
  // refuses.
  EXPECT_EQ(updater_install(std::move(staged).value()).error(), "the update is empty");
  EXPECT_EQ(read_file(file), "old");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++entries;
  // Just the program itself is left.
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(d);
}

// Another instance's clean-up runs while updates are staged: a staged file is never taken from
// under its download, so each one still has its name when staging returns.
TEST(UpdaterInstall, StagingAndAnotherInstancesCleanUpNeverRaceForAFile) {
  const std::string d = make_test_dir("qs-stage");
  const std::string file = d + "/program";
  write_file(file, "old");
  std::atomic<bool> stop{false};
  // Runs without a pause, so that a clean-up can fall between any two steps of staging.
  std::thread cleaner([&] {
    while (!stop) updater_remove_stale(file);
  });
  // Counted instead of asserted on the spot: two threads add to these, and a fatal assertion would
  // merely leave the lambda.
  std::atomic<int> lost{0}, failed{0};
  const auto stage_many = [&] {
    for (int i = 0; i < 3000; ++i) {
      auto staged = updater_stage(file);
      if (!staged) {
        ++failed;
        continue;
      }
      struct stat open_st {};
      struct stat named {};
      // The name must still lead to the file that is held open. If the clean-up removed it, lstat
      // fails; if another file has taken the name, the inode or device differs.
      if (fstat(staged->fd, &open_st) != 0 || lstat(staged->path.c_str(), &named) != 0 ||
          open_st.st_ino != named.st_ino || open_st.st_dev != named.st_dev)
        ++lost;
    }
  };
  // Two threads stage 3000 files each, so staging also competes with itself and not just with the
  // clean-up.
  std::thread other(stage_many);
  stage_many();
  other.join();
  // Set only after both stagers are done, so the clean-up keeps running beside them to the end.
  stop = true;
  cleaner.join();
  EXPECT_EQ(lost, 0) << "staged files removed by the clean-up";
  EXPECT_EQ(failed, 0) << "staging failures";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++entries;
  // Each staged file is dropped uninstalled at the end of its turn; none of the 6000 may stay
  // behind beside the program.
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(d);
}

TEST(UpdaterSettingsTest, ContextSettingsNeedHttpsEndpointsAndAValidKey) {
  const nlohmann::json good = {{"endpoints", {"https://quenvar.example/updates/latest.json"}},
                               {"pubkey", kUpdaterPubkey}};
  auto s = updater_settings_from_json(good);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://quenvar.example/updates/latest.json"});
  EXPECT_EQ(s->pubkey, kUpdaterPubkey);
  EXPECT_TRUE(s->ca_bundle_path.empty());  // the system's certificate store

  struct Case {
    const char* what;
    nlohmann::json settings;
    const char* error;
  };
  // Apart from the first case, which is no object at all, each one keeps the other setting valid,
  // so the error can come only from the part being tested.
  const Case cases[] = {
      {"not an object", nlohmann::json::array(), "updater settings: not an object"},
      {"no endpoints", {{"pubkey", kUpdaterPubkey}}, "\"endpoints\" is not a list of URLs"},
      {"empty endpoints",
       {{"endpoints", nlohmann::json::array()}, {"pubkey", kUpdaterPubkey}},
       "\"endpoints\" is not a list of URLs"},
      {"plain http endpoint",
       {{"endpoints", {"http://quenvar.example/updates/latest.json"}}, {"pubkey", kUpdaterPubkey}},
       "endpoint is not https: http://quenvar.example/updates/latest.json"},
      {"no key", {{"endpoints", {"https://quenvar.example/u.json"}}}, "no \"pubkey\" text"},
      {"key line alone",
       {{"endpoints", {"https://quenvar.example/u.json"}},
        {"pubkey", "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"}},
       "invalid public key"},
  };
  for (const Case& c : cases) {
    auto r = updater_settings_from_json(c.settings);
    // Checked first and fatally, because error() is meaningful only on a failed result.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
}

}  // namespace
