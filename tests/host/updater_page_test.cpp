#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "fixtures/updater/update_fixture.h"
#include "host/updater.h"

namespace {

using namespace update_fixture;
using namespace std::chrono_literals;

// The padding makes the body long enough to report progress: the message test below needs at least
// one Progress between Started and Finished.
const std::string kNewProgram = "#!/bin/sh\necho new program\n" + std::string(200000, '#');
const std::string kArtefact = "quenvar-synth-1.0.20-linux-x86_64";

// What the page saw of one call: its single answer and the messages of its channel.
struct PageCall {
  // Can be set once and its future taken once, so each call needs a PageCall of its own.
  std::promise<std::pair<bool, nlohmann::json>> answer;
  // Counts repeated answers too. Only the first one sets the promise, since a second set_value
  // would throw, but the count still reveals the repeat.
  std::atomic<int> answers{0};
  // Guards messages: the sink can append while the test's thread goes on, because send() does not
  // wait for the operation to end.
  std::mutex lock;
  std::vector<nlohmann::json> messages;
};

class UpdaterPageTest : public UpdateFixture {
 protected:
  // Sends one command the way the host does and waits for its answer: {resolved?, value}.
  std::pair<bool, nlohmann::json> call(const std::string& name, nlohmann::json args,
                                       std::shared_ptr<PageCall> page = nullptr) {
    if (!page) page = std::make_shared<PageCall>();
    auto answer = page->answer.get_future();
    EXPECT_TRUE(send(name, std::move(args), page));
    // The limit turns a lost answer into a test failure instead of a hang. An answer that comes
    // later still finds its PageCall, because the responder shares ownership of it.
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return {false, nullptr};
    }
    return answer.get();
  }

  // Returns without waiting for the answer. The result says whether the updater took the command;
  // false leaves it to the host.
  bool send(const std::string& name, nlohmann::json args, std::shared_ptr<PageCall> page) {
    Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.responder.resolve = [page](std::string text) {
      // A resolved value arrives as JSON text and is parsed here, so the text null becomes a null
      // value; a rejection already arrives as JSON.
      if (page->answers++ == 0) page->answer.set_value({true, nlohmann::json::parse(text)});
    };
    inv.responder.reject = [page](nlohmann::json error) {
      if (page->answers++ == 0) page->answer.set_value({false, std::move(error)});
    };
    return updater_handle(settings(), kRunning, std::move(inv),
                          [page](const std::string& channel, nlohmann::json message) {
                            std::lock_guard<std::mutex> g(page->lock);
                            page->messages.push_back({{"channel", channel}, {"message", message}});
                          });
  }
};

TEST_F(UpdaterPageTest, CheckOffersTheUpdateAndDownloadAndInstallReportsProgress) {
  write_manifest("1.0.20", url(kArtefact), publish(kArtefact, kNewProgram, "1.0.20"));
  const auto offer = call("check", nlohmann::json::object());
  ASSERT_TRUE(offer.first) << offer.second;
  EXPECT_EQ(offer.second, (nlohmann::json{{"version", "1.0.20"},
                                          {"notes", "Brighter pads."},
                                          {"pub_date", "2026-01-15T12:00:00Z"}}));

  auto page = std::make_shared<PageCall>();
  const auto done = call("download_and_install", {{"onEvent", "ch-7"}}, page);
  ASSERT_TRUE(done.first) << done.second;
  EXPECT_EQ(done.second, nullptr);
  EXPECT_EQ(read_file(program), kNewProgram);

  std::lock_guard<std::mutex> g(page->lock);
  // At least Started, one Progress and Finished.
  ASSERT_GE(page->messages.size(), 3u);
  std::size_t received = 0;
  for (std::size_t i = 0; i < page->messages.size(); ++i) {
    const auto& m = page->messages[i];
    EXPECT_EQ(m["channel"], "ch-7");
    const auto& event = m["message"]["event"];
    if (i == 0) {
      EXPECT_EQ(event, "Started");
      EXPECT_EQ(m["message"]["data"]["contentLength"], kNewProgram.size());
    } else if (i + 1 == page->messages.size()) {
      EXPECT_EQ(m["message"], (nlohmann::json{{"event", "Finished"}}));
    } else {
      EXPECT_EQ(event, "Progress");
      // chunkLength is the size of one chunk, not a running total, so the sum must equal the whole
      // file.
      received += m["message"]["data"]["chunkLength"].get<std::size_t>();
    }
  }
  EXPECT_EQ(received, kNewProgram.size());
  EXPECT_EQ(page->answers, 1);
}

TEST_F(UpdaterPageTest, InstallTakesOnlyTheBytesTheLastDownloadVerified) {
  write_manifest("1.0.20", url(kArtefact), publish(kArtefact, kNewProgram, "1.0.20"));
  ASSERT_TRUE(call("check", nullptr).first);

  // Arguments from the page never carry bytes to install.
  const auto early = call("install", {{"bytes", "#!/bin/sh\nevil\n"}});
  EXPECT_EQ(early, std::make_pair(false, nlohmann::json("no verified update has been downloaded")));
  expect_nothing_installed();

  // No onEvent is given: a download works without a channel.
  const auto fetched = call("download", nlohmann::json::object());
  ASSERT_TRUE(fetched.first) << fetched.second;
  EXPECT_EQ(read_file(program), kOldProgram);  // it waits beside the program
  const auto installed = call("install", nlohmann::json::object());
  ASSERT_TRUE(installed.first) << installed.second;
  EXPECT_EQ(read_file(program), kNewProgram);
  // Installing uses up the verified download, so a second install has nothing left to take.
  EXPECT_FALSE(call("install", nlohmann::json::object()).first);
}

TEST_F(UpdaterPageTest, RefusalsReachThePageAsTextsAndInstallNothing) {
  publish(kArtefact, kNewProgram, "1.0.20");
  // Overwritten after signing: the .minisig beside it still covers the original bytes.
  write_file(root + "/" + kArtefact + "", kNewProgram + "tampered");
  write_manifest("1.0.20", url(kArtefact), read_file(root + "/" + kArtefact + ".minisig"));
  ASSERT_TRUE(call("check", nullptr).first);
  auto page = std::make_shared<PageCall>();
  EXPECT_EQ(call("download_and_install", {{"onEvent", "ch-1"}}, page),
            std::make_pair(false, nlohmann::json("the file's signature does not verify")));
  expect_nothing_installed();
  {
    std::lock_guard<std::mutex> g(page->lock);
    // Started and Progress may have been sent, as the signature is judged on the whole file;
    // Finished would tell the page of an install that did not happen.
    for (const auto& m : page->messages) EXPECT_NE(m["message"]["event"], "Finished");
  }

  EXPECT_EQ(call("download", {{"onEvent", 7}}),
            std::make_pair(false, nlohmann::json("invalid args `onEvent` for command `download`: "
                                                 "expected a text")));

  // The running version again: no offer, and nothing to download.
  write_manifest("1.0.19", url(kArtefact), read_file(root + "/" + kArtefact + ".minisig"));
  EXPECT_EQ(call("check", nullptr), std::make_pair(true, nlohmann::json(nullptr)));
  // The first check had offered 1.0.20. The check just made replaced that offer with none, so
  // there is nothing left to download.
  EXPECT_EQ(call("download_and_install", nullptr),
            std::make_pair(false, nlohmann::json("no update is available")));
  expect_nothing_installed();
}

TEST_F(UpdaterPageTest, OneOperationRunsAtATimeAndOtherNamesAreLeftToTheHost) {
  write_manifest("1.0.20", url("slow"), publish(kArtefact, kNewProgram, "1.0.20"));
  ASSERT_TRUE(call("check", nullptr).first);
  auto slow = std::make_shared<PageCall>();
  auto slow_answer = slow->answer.get_future();
  // Sent with send() rather than call(), so the download is still running when the next command
  // arrives.
  ASSERT_TRUE(send("download_and_install", nullptr, slow));
  // The second command is rejected while the first one runs; it is not queued behind it.
  EXPECT_EQ(call("check", nullptr),
            std::make_pair(false, nlohmann::json("another update operation is running")));
  ASSERT_EQ(slow_answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(slow_answer.get(),
            std::make_pair(false, nlohmann::json("fetching the update download timed out")));
  expect_nothing_installed();

  // The host passes the plugin's own name; the whole one is not such a name.
  for (const char* other : {"frobnicate", "plugin:updater|check", "updater|check", "Check",
                            "check ", "start_native_engine"}) {
    auto page = std::make_shared<PageCall>();
    EXPECT_FALSE(send(other, nullptr, page)) << other;
    // Leaves time for an answer from another thread to show up. A command that was not taken must
    // stay unanswered, since answering it is then up to the host.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page->answers, 0) << other;
  }
}

}  // namespace
