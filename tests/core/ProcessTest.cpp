/*
 * Starts small real programs through Process and checks what comes back: lines, exit results, and
 * the exceptions for silence and stalling. Most tests follow one path: build the process, add
 * arguments, start it, read lines until there are none, then ask for the result. A single number
 * carries the outcome, whether the program exited, could not be started or was ended by a signal.
 * Tests that leave a program running end it with terminate or let the destructor do so, so no
 * child outlives its test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "TempTree.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/StallWatch.h"

TEST(Process, ArgumentLimit) {
  Process p("/bin/true");
  // The program's own name counts as the first argument, so 254 further ones reach the limit of
  // 255.
  for (int i = 1; i < 255; ++i) p.addArg("%d", i);
  EXPECT_EQ(p.argumentCount(), 255);
  try {
    p.addArg("one too many");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "Process::addArg: to many args");
  }
  // The refused argument has left the list as it was.
  EXPECT_EQ(p.argumentCount(), 255);
}

TEST(Process, LongArgumentIsCut) {
  Process p("/bin/true");
  p.addArg("%s", std::string(2000, 'a').c_str());
  // Index 0 is the program, so the first added argument is at 1. Of its 2000 characters 1023
  // remain, and the cut raises no error.
  EXPECT_EQ(p.arguments()[1].size(), 1023u);
}

TEST(Process, ResultCodes) {
  // The rows cover the three kinds of outcome: the program's own exit code, a program that cannot
  // be executed, and a shell that ends itself with a signal.
  struct Case {
    const char* program;
    std::vector<const char*> args;
    int result;
  } cases[] = {
      {"/bin/sh", {"-c", "exit 3"}, 3},
      {"/nonexistent/program", {}, Process::kExecFailed},
      {"/bin/sh", {"-c", "kill -TERM $$"}, Process::kSignalBase + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Process p(c.program);
    for (const char* a : c.args) p.addArg("%s", a);
    EXPECT_EQ(p.run(), c.result);
    // Asking again after the run gives the same result, so the child is not waited for a second
    // time.
    EXPECT_EQ(p.getResult(), c.result);
  }
  Process never("/bin/true");
  EXPECT_EQ(never.getResult(), Process::kNotStarted);
}

TEST(Process, ChdirFailure) {
  Process p("/bin/true");
  p.start("/nonexistent/dir");
  // The program itself exists, so the directory is the only cause of failure. Reading to the end
  // first lets the child finish before its result is asked for.
  while (p.readLine()) {
  }
  EXPECT_EQ(p.getResult(), Process::kChdirFailed);
}

TEST(Process, LinesAndSeparateStandardError) {
  Process p("/bin/sh");
  p.addArg("-c");
  p.addArg("echo out; echo err >&2");
  // With the second argument set, readLine delivers standard error and leaves standard output
  // alone, so "out" must not appear among the lines.
  p.start(nullptr, true);
  std::vector<std::string> got;
  while (const char* l = p.readLine()) got.emplace_back(l);
  EXPECT_EQ(got, std::vector<std::string>{"err"});
  EXPECT_EQ(p.getResult(), 0);
}

TEST(Process, TimeoutThenTerminate) {
  Process p("/bin/sleep");
  p.addArg("30");
  p.start();
  try {
    // The tool sleeps far longer than the one second allowed, so the call has to throw. The
    // timeout does not stop the tool; that takes the terminate below.
    p.readLine(1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message, "timeout");
  }
  EXPECT_EQ(p.terminate(), Process::kSignalBase + SIGTERM);
}

// The tool-line loop: a silent tool is a result for nextLine and goes on
// running; readLineOrStop stops it and fails with the step's own text.
TEST(Process, ToolLineLoop) {
  struct Case {
    const char* name;
    const char* script;
    bool stopOnSilence;
    std::vector<ToolLine::Kind> kinds;  // what nextLine gives, in turn
    const char* failure;                // readLineOrStop's, nullptr: none
    int result;
  } cases[] = {
      {"a line, then the end", "echo one", false, {ToolLine::kLine, ToolLine::kEnd}, nullptr, 0},
      {"a line, then silence",
       "echo one; exec sleep 30",
       false,
       {ToolLine::kLine, ToolLine::kSilent, ToolLine::kSilent},
       nullptr,
       Process::kSignalBase + SIGTERM},
      {"silence stops the tool",
       "echo one; exec sleep 30",
       true,
       {ToolLine::kLine},
       "tool timeout",
       Process::kSignalBase + SIGTERM},
      {"an end is no silence", "echo one; exit 4", true, {ToolLine::kLine, ToolLine::kEnd}, nullptr, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg("%s", c.script);
    p.start();
    std::vector<ToolLine::Kind> kinds;
    std::string failure;
    // In this form silence arrives as an exception and so never enters the list of kinds; a null
    // line means that the tool ended by itself.
    if (c.stopOnSilence) {
      try {
        for (;;) {
          const char* line = p.readLineOrStop(1, "tool timeout");
          kinds.push_back(line ? ToolLine::kLine : ToolLine::kEnd);
          if (!line) break;
        }
      } catch (const Exception& e) {
        failure = e.message.str();
      }
      // A stopped tool is collected: its result is there at once.
      EXPECT_EQ(p.getResult(), c.result);
    } else {
      // The number of reads is fixed because a silent tool never reports an end. Two silences in a
      // row show that the first one left the tool running.
      for (size_t i = 0; i < c.kinds.size(); ++i) {
        ToolLine next = p.nextLine(1);
        kinds.push_back(next.kind);
        if (next.kind == ToolLine::kLine) {
          EXPECT_STREQ(next.text, "one");
        }
      }
      // For a tool that has already ended, terminate gives its own exit code, 0 in the first row.
      // For the sleeping one it gives the signal, which reaches sleep directly because exec
      // replaced the shell.
      EXPECT_EQ(p.terminate(), c.result);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(failure, c.failure ? c.failure : "");
  }
}

TEST(Process, DestructorKillsAndReaps) {
  // Kept outside the block, since the process object is gone when the ID is checked.
  pid_t pid;
  {
    Process p("/bin/sleep");
    p.addArg("30");
    p.start();
    pid = p.pid();
  }
  // Signal 0 sends nothing and only asks whether the process exists. A child that was killed but
  // not waited for would still answer, so the failure proves both.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
}

TEST(Process, EnvironmentForTheChildOnly) {
  Process p("/bin/sh");
  p.addArg("-c");
  p.addArg("echo $ARD_TEST_VARIABLE");
  p.setEnv("ARD_TEST_VARIABLE", "seen");
  p.start();
  const char* line = p.readLine();
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "seen");
  // The variable is set for the child alone and must not show up in the test's own environment.
  EXPECT_EQ(std::getenv("ARD_TEST_VARIABLE"), nullptr);
}

TEST(Process, PipesBetweenTools) {
  Process producer("/bin/echo");
  producer.addArg("through the pipe");
  producer.start(nullptr, true);  // stdout stays unread for the next tool
  Process consumer("/bin/cat");
  // The consumer gets a duplicate, so each of the two objects can close its own descriptor without
  // affecting the other.
  consumer.setInputFd(::dup(producer.stdoutFd()));
  consumer.start();
  const char* line = consumer.readLine(5);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "through the pipe");
}

TEST(Process, ChildGetsItsPipesWhenTheDaemonHasNoStandardInput) {
  // A daemon started with its standard input closed gets descriptor 0 for
  // the next pipe; the child must still read that pipe as its input.
  int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ::close(0);
  Process p("/bin/sh");
  p.addArg("-c");
  p.addArg("read x; echo \"got $x\"");
  // The lowest free descriptor is handed out first, so with 0 closed a pipe made here can land on
  // the very number the child needs for its input.
  p.start();
  if (saved >= 0) ::dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(p.writeRaw("hello\n", 6), 6);
  p.closeInput();
  const char* line = p.readLine(5);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "got hello");
  EXPECT_EQ(p.getResult(), 0);
}

// The watchdog of the tool-line loop: a tool that repeats its line or says
// nothing is stopped once the limit has passed, one that ignores SIGTERM is
// killed, a requested stop ends it as cancelled; a tool whose lines change
// goes on.
TEST(Process, StallWatchStopsAToolThatMakesNoProgress) {
  struct Case {
    const char* name;
    const char* script;
    bool stopRequested;
    int result;  // what getResult says afterwards
  };
  // The repeating tool is never silent for a second, so only the comparison of its lines can catch
  // it. In the last row every line differs, so the stop request is the only thing that can end it.
  // The tool that ignores SIGTERM shows the second step, SIGKILL.
  const Case cases[] = {
      {"silent", "echo start; exec sleep 60", false, Process::kSignalBase + SIGTERM},
      {"repeating", "while :; do echo 'Track 01: 3 of 9 MB'; sleep 0.2; done", false, Process::kSignalBase + SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo start; while :; do sleep 0.1; done", false,
       Process::kSignalBase + SIGKILL},
      {"stop requested", "while :; do date +%N; sleep 0.2; done", true, Process::kSignalBase + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p("/bin/sh");
    p.addArg("-c");
    p.addArg(String(c.script));
    p.start();
    auto watch = std::make_unique<StallWatch>(String("tool"), 1);
    bool stop = c.stopRequested;
    // The callback has to be set before the watch is moved into the process in the next line,
    // after which this pointer is empty.
    watch->stopRequested = [stop] { return stop; };
    p.watchProgress(std::move(watch));
    try {
      // None of these tools ends by itself, so leaving the loop in the normal way is a failure.
      while (p.readLine()) {
      }
      ADD_FAILURE() << "the tool ended by itself";
    } catch (const ToolStalled& e) {
      EXPECT_FALSE(c.stopRequested);
      EXPECT_EQ(e.message, "tool made no progress for 1 s");
    } catch (const CancelledException&) {
      EXPECT_TRUE(c.stopRequested);
    }
    // The tool is already stopped and collected when the exception arrives, so the result tells
    // which signal ended it.
    EXPECT_EQ(p.getResult(), c.result);
  }
  // Changing lines are progress: the tool runs to its end.
  Process busy("/bin/sh");
  busy.addArg("-c");
  busy.addArg("for i in 1 2 3 4 5 6 7 8; do echo $i; sleep 0.3; done");
  busy.start();
  busy.watchProgress(std::make_unique<StallWatch>(String("tool"), 1));
  int lines = 0;
  while (busy.readLine()) ++lines;
  EXPECT_EQ(lines, 8);
  EXPECT_EQ(busy.getResult(), 0);
}

TEST(Process, OnlyRunsWithAnOutputLogReachTheLog) {
  testsupport::TempTree tree("processlog");
  const std::string& dir = tree.path();
  // This is the program-wide log and not one of the test's own, so it is pointed at the temporary
  // directory before it is opened.
  theLog.setDirectory(dir);
  // The support form keeps level-5 lines whatever the level says.
  theLog.configure(1, true, "");
  theLog.open(false);
  struct Case {
    const char* text;
    bool outputLog;
  };
  const Case cases[] = {{"a drive query nobody asked to keep", false}, {"a tool run of a burn", true}};
  for (const Case& k : cases) {
    Process p("/bin/echo");
    p.addArg("%s", k.text);
    // The only difference between the two runs, so it alone decides whether the text reaches the
    // record.
    if (k.outputLog) p.setOutputLog((dir + "/tool-1").c_str());
    EXPECT_EQ(p.run(), 0);
  }
  std::string record = theLog.takeSupportRecord().str();
  // The support record is switched off again because the log outlives this test.
  theLog.configure(0, false, "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Checks both directions at once: the text must be found for the run with an output log and
    // must be absent for the other.
    EXPECT_EQ(record.find(k.text) != std::string::npos, k.outputLog) << record;
  }
}
