/*
 * Runs device_watchdog_main on a thread of its own against the virtual audio backend and checks
 * what it gives out: lines on stderr and notices in a bounded queue. The fixture selects and
 * resets the backend; each test then switches the default device and waits for the matching line
 * before it goes on. The thread owns the queue's sender, so a test resets the receiver before it
 * joins.
 */
#include "audio/watchdog.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after a hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

int take_all(QueueReceiver<DeviceChangeNotice>& rx) {
  int n = 0;
  DeviceChangeNotice notice;
  while (rx.try_recv(notice) == RecvResult::Received) ++n;
  return n;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
  }
  std::string add(const std::string& name) {
    VirtualDeviceSpec spec;
    spec.name = name;
    const std::string id = virtual_audio_add_device(spec);
    // Clears the default after each add, so there is no device to report until a test picks one.
    virtual_audio_set_default(std::nullopt);
    return id;
  }
};

}  // namespace

TEST_F(Watchdog, PrintsNothingWithoutADeviceThenTheBaselineAndOneNoticePerChange) {
  StderrCapture err;
  const std::string a = add("Speakers_A");
  const std::string b = add("Headphones_B");
  auto q = bounded_queue<DeviceChangeNotice>(2);
  std::thread t(device_watchdog_main, std::move(q.sender));

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(err.text(), "");
  virtual_audio_set_default(a);
  ASSERT_TRUE(wait_until([&] { return err.text().find("baseline") != std::string::npos; }, std::chrono::seconds(2)));
  EXPECT_EQ(err.text(), "[native audio] device watchdog started, baseline: 'Speakers_A'\n");
  EXPECT_EQ(take_all(q.receiver), 0);

  const auto t0 = std::chrono::steady_clock::now();
  virtual_audio_set_default(b);
  ASSERT_TRUE(wait_until([&] { return err.text().find("changed") != std::string::npos; }, std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800));
  EXPECT_NE(err.text().find("[native audio] watchdog: default device changed: 'Speakers_A' \xE2\x86\x92 'Headphones_B'\n"),
            std::string::npos);
  // The notice may come after the printed line, so this polls; each try drains the queue, and only
  // a drain of exactly one passes.
  EXPECT_TRUE(wait_until([&] { return take_all(q.receiver) == 1; }));

  // No device, then the baseline's name again: nothing to report.
  virtual_audio_set_default(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  virtual_audio_set_default(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(take_all(q.receiver), 0);
  EXPECT_EQ(count(err.text(), "changed"), 1u);

  q.receiver.reset();
  const auto t1 = std::chrono::steady_clock::now();
  t.join();  // the watchdog ends once its worker is gone
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(800));
}

TEST_F(Watchdog, AThirdChangeBeforeTheWorkerTakesNoticesIsDroppedButStillPrinted) {
  StderrCapture err;
  const std::string ids[] = {add("A"), add("B"), add("C"), add("D")};
  virtual_audio_set_default(ids[0]);
  auto q = bounded_queue<DeviceChangeNotice>(2);
  std::thread t(device_watchdog_main, std::move(q.sender));
  ASSERT_TRUE(wait_until([&] { return err.text().find("baseline") != std::string::npos; }));
  for (int i = 1; i <= 3; ++i) {
    virtual_audio_set_default(ids[i]);
    // Waiting for the i-th line before the next switch keeps the changes apart: i = 1 is A to B, i
    // = 3 is C to D.
    ASSERT_TRUE(wait_until([&] { return count(err.text(), "changed") == static_cast<std::size_t>(i); },
                           std::chrono::seconds(2)));
  }
  // Nothing was taken during the three changes, so two notices filled the queue and the third
  // found no room.
  EXPECT_EQ(take_all(q.receiver), 2);
  q.receiver.reset();
  t.join();
}
