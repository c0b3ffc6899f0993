// What closing the window would end: the work that still runs, named for the question the window
// asks before it goes.
#include <gtest/gtest.h>

#include "deploy/export.hpp"
#include "deploy/live.hpp"
#include "i18n/translate.hpp"
#include "app/startup.hpp"
#include "support/process.hpp"
#include "training/jobs.hpp"
#include "video/extractor.hpp"

namespace exit_work_test {

using namespace tagloom;
using Names = std::vector<std::string>;

TEST(ExitWork, NamesEachKindOfWorkThatStillRuns) {
  state::StateRegistry states;
  app::register_states(states);
  EXPECT_EQ(app::running_work(states), Names{});

  auto& jobs = states.get<training::Jobs>();
  jobs.running.emplace();  // held from the first step of a start on
  EXPECT_EQ(app::running_work(states), Names{"训练"});
  jobs.running.reset();

  auto& ex = states.get<video::Extractor>();
  {
    video::ActiveExtraction extraction(ex);
    EXPECT_EQ(app::running_work(states), Names{"视频抽帧"});
    video::ActiveExtraction capture(ex, video::ActiveExtraction::Kind::Capture);
    EXPECT_EQ(app::running_work(states), (Names{"视频抽帧", "视频流采集"}));
  }
  {
    video::ActiveExtraction capture(ex, video::ActiveExtraction::Kind::Capture);
    EXPECT_EQ(app::running_work(states), Names{"视频流采集"});
  }
  EXPECT_EQ(app::running_work(states), Names{});

  {
    deploy::ExportUnderWay exporting;
    EXPECT_EQ(app::running_work(states), Names{"模型导出"});
  }

  auto& live = states.get<deploy::Live>();
  live.process = std::make_unique<deploy::LiveProcess>(Child::spawn(ProcessBuilder("sleep", {"30"})).value());
  jobs.running.emplace();
  EXPECT_EQ(app::running_work(states), (Names{"训练", "实时验证"}));
  {
    struct Guard {
      ~Guard() { i18n::set_language("zh"); }
    } guard;
    i18n::set_language("en");
    EXPECT_EQ(app::running_work(states), (Names{"Training", "Live test"}));
  }
  jobs.running.reset();
  live.process.reset();  // kills the stand-in
  EXPECT_EQ(app::running_work(states), Names{});
}

}  // namespace exit_work_test
