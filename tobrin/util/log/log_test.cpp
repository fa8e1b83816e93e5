#include "tobrin/util/log/log.h"

#include <gtest/gtest.h>

namespace tobrin::log {

struct Counted {
  int* formatted;
};
FmtArg fmt_arg(const Counted& c) {
  ++*c.formatted;
  return FmtArg("counted");
}

namespace {

TEST(Log, NoopDiscardsAndSubIsItself) {
  int formatted = 0;
  const LoggerPtr& noop = Noop();
  EXPECT_EQ(noop->Sub("Recv"), noop);
  EXPECT_EQ(noop->Sub("Socket")->Sub("x"), noop);
  noop->Errorf("value %s", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
}

TEST(Log, RecordingLoggerFormatsOnlyEnabledLevels) {
  int formatted = 0;
  auto rec = RecordingLogger::Create("Client", Level::Info);
  rec->Debugf("hidden %s", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  rec->Infof("shown %s %d", Counted{&formatted}, 3);
  rec->Sub("Recv")->Warnf("from %s", "sub");
  auto lines = rec->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines[0].text, "shown counted 3");
  EXPECT_EQ(lines[0].module, "Client");
  EXPECT_EQ(lines[1].module, "Client/Recv");
  EXPECT_EQ(lines[1].level, Level::Warn);
}

}  // namespace
}  // namespace tobrin::log
