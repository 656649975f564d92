#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db_fixture.h"

namespace tallowen::db {
namespace {

using types::WeighIn;

TEST_F(DBTest, EmptyWeighInLog) {
  Result<double> latest = db_->GetLatestWeight();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, 0);
  Result<std::vector<WeighIn>> history = db_->GetWeightHistory();
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->empty());
}

TEST_F(DBTest, LatestWeightIsTheLastStoredOnTheLatestDate) {
  // Within one second the stored stamps tie; the later row still wins.
  ASSERT_TRUE(db_->AddWeighIn("2025-03-14", 80.2).ok());
  ASSERT_TRUE(db_->AddWeighIn("2025-03-14", 79.4).ok());
  EXPECT_EQ(*db_->GetLatestWeight(), 79.4);

  // An earlier date does not become the latest, however late it is stored.
  ASSERT_TRUE(db_->AddWeighIn("2025-03-01", 85).ok());
  EXPECT_EQ(*db_->GetLatestWeight(), 79.4);

  Result<std::vector<WeighIn>> history = db_->GetWeightHistory();
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].WeightKg, 79.4);
  EXPECT_EQ((*history)[1].WeightKg, 80.2);
  EXPECT_EQ((*history)[2].Date, "2025-03-01");
}

TEST_F(DBTest, StoredStampOutranksTheRowNumber) {
  RawExec("INSERT INTO weigh_ins (date, weight_kg, created_at) VALUES "
          "('2025-03-14', 70, '2025-03-14 10:00:00'), ('2025-03-14', 71, '2025-03-14 09:00:00')");
  EXPECT_EQ(*db_->GetLatestWeight(), 70);
}

TEST_F(DBTest, WeightHistoryHoldsTheLatest90) {
  // One weigh-in a day from 2025-01-01 on, 100 days.
  const auto first = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);
  for (int i = 0; i < 100; ++i) {
    const base::Timestamp day{first + std::chrono::days(i), 0};
    ASSERT_TRUE(db_->AddWeighIn(base::FormatDate(day), 60.0 + i).ok());
  }
  Result<std::vector<WeighIn>> history = db_->GetWeightHistory();
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 90u);
  EXPECT_EQ((*history)[0].Date, "2025-04-10");
  EXPECT_EQ((*history)[0].WeightKg, 159);
  EXPECT_EQ((*history)[89].Date, "2025-01-11");
  for (std::size_t i = 1; i < history->size(); ++i) {
    EXPECT_GT((*history)[i - 1].Date, (*history)[i].Date);
  }
}

// Other writers that keep coming hold neither a weigh-in nor the read of the
// latest weight that follows it off: each waits only for those that came
// before it.
TEST_F(DBTest, WeighInAndReadGoThroughBetweenSteadyWrites) {
  using std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Bounded even if the store never lets the weigh-in in.
  const auto giveUp = steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      while (!stop && steady_clock::now() < giveUp) {
        if (db_->AddWeighIn("2025-03-01", 70).ok()) ++written;
      }
    });
  }
  while (written < 20 && steady_clock::now() < giveUp) std::this_thread::yield();

  auto weighIns = std::async(std::launch::async, [&] {
    for (int k = 1; k <= 3; ++k) {
      if (!db_->AddWeighIn("2025-03-14", 80 + k).ok()) return false;
      Result<double> latest = db_->GetLatestWeight();
      if (!latest || *latest != 80 + k) return false;
    }
    return true;
  });
  const bool done = weighIns.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const int writtenMeanwhile = written;
  stop = true;
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(done) << "still waiting after " << writtenMeanwhile << " other writes";
  EXPECT_TRUE(weighIns.get());
}

}  // namespace
}  // namespace tallowen::db

namespace tallowen::db {
namespace {

// Which weigh-in is the latest goes by date first, so the one removed last
// need not be the latest.
TEST_F(DBTest, DeleteWeighInTellsTheNewLatest) {
  const std::int64_t march = db_->AddWeighIn("2025-03-14", 80)->ID;
  const std::int64_t april = db_->AddWeighIn("2025-04-01", 78)->ID;
  const std::int64_t february = db_->AddWeighIn("2025-02-01", 85)->ID;
  struct Step {
    std::int64_t id;
    bool wasLatest;
    std::optional<double> newLatest;
  };
  const Step steps[] = {
      {february, false, std::nullopt},
      {april, true, 80},
      {march, true, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    Result<DB::WeighInRemoval> r = db_->DeleteWeighIn(s.id);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->WasLatest, s.wasLatest);
    EXPECT_EQ(r->NewLatestKg, s.newLatest);
  }
  Result<DB::WeighInRemoval> again = db_->DeleteWeighIn(march);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().IsNoRows());
  EXPECT_EQ(again.error().message, "sql: no rows in result set");
}

}  // namespace
}  // namespace tallowen::db
