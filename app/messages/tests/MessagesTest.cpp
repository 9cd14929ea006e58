/*
 * Tests MessagesController and SpeechQueue with gtest. The messages tests cover the view trimmed
 * to its last lines with exact end offsets, the log file that keeps every line, clearing with a
 * marker and saving a copy. The speech tests cover spoken alerts through a fake engine, serial
 * speech without overlap and the system voice draining with no audio. The log file tests check
 * that it is created private and refuses links and foreign folders. Each test points QSettings at
 * a temporary folder and clears it, so settings start empty.
 */
#include "MessagesController.h"

#include <QCoreApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A voice that talks until the test says it is done, and remembers overlaps.
class FakeEngine : public SpeechEngine {
public:
  // Every text handed to say, in order, for comparison with what should have been spoken.
  QStringList said;
  bool talking = false;
  // Counts say calls that arrive while the previous text was never stopped.
  int overlaps = 0;
  void say(const QString &text) override {
    if (talking)
      ++overlaps;
    talking = true;
    said.append(text);
  }
  bool isSpeaking() const override { return talking; }
  // Emits finished directly; the queue schedules the next text on the event loop, so tests run
  // processEvents after stop.
  void stop() {
    talking = false;
    Q_EMIT finished();
  }
};

class Messages : public ::testing::Test {
protected:
  QTemporaryDir dir;
  void SetUp() override {
    QCoreApplication::setOrganizationName("VelmoraTest");
    QCoreApplication::setApplicationName("VelmoraTest");
    // Settings go to an INI file in the temporary folder; clear then removes anything an earlier
    // test left.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    QSettings().clear();
  }
  QString logPath() const { return dir.filePath("run/Velmora"); }
  // An unopened file reads as empty, so a missing file compares equal to an empty string.
  static QString fileText(const QString &path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
};

TEST_F(Messages, ViewKeepsLastHundredLinesWithExactOffsetsAndFileKeepsAll) {
  MessagesController controller(logPath(), new FakeEngine);
  QWidget window;
  controller.loadView(&window);
  // 101 messages against a view of 100 lines, so message 1 must drop out of the view; only the
  // last message is red.
  for (int i = 1; i <= 101; ++i)
    controller.messageReceived(QStringLiteral("message %1").arg(i), i == 101 ? QColor(Qt::red) : QColor(), false);
  // Pending events run before the view is read.
  QCoreApplication::processEvents();

  QPlainTextEdit *view = controller.logText();
  ASSERT_EQ(controller.lines().size(), MessagesController::MAX_LINES);
  QTextDocument *document = view->document();
  ASSERT_EQ(document->blockCount(), 100);
  EXPECT_TRUE(document->firstBlock().text().endsWith(" message 2"));
  EXPECT_TRUE(document->lastBlock().text().endsWith(" message 101"));
  // Every stored offset is the end of its line in the view.
  QTextBlock block = document->firstBlock();
  for (int end : controller.lines()) {
    // A block's length counts its separator. For example, a block at position 0 with 12 characters
    // has length 13, so its stored end is 12.
    EXPECT_EQ(end, block.position() + block.length() - 1);
    block = block.next();
  }
  // characterCount includes the final paragraph separator, so minus one is the end of the last
  // line.
  EXPECT_EQ(controller.lines().last(), document->characterCount() - 1);
  // Time stamp "HH:mm:ss.zzz" then a space.
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d message 101$")
                  .match(document->lastBlock().text()).hasMatch());
  EXPECT_EQ(document->lastBlock().begin().fragment().charFormat().foreground().color(), QColor(Qt::red));

  // The file still holds all 101 lines, including the first one the view dropped.
  const QStringList fileLines = fileText(logPath()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(fileLines.size(), 101);
  EXPECT_TRUE(fileLines.first().endsWith(" message 1"));
}

TEST_F(Messages, ClearEmptiesTheViewAndTheFileKeepsEverythingWithTheMarker) {
  MessagesController controller(logPath(), new FakeEngine);
  QWidget window;
  controller.loadView(&window);
  controller.messageReceived("before", QColor(), false);
  QCoreApplication::processEvents();
  controller.clearLog();
  EXPECT_TRUE(controller.logText()->document()->isEmpty());
  EXPECT_TRUE(controller.lines().isEmpty());
  controller.messageReceived("after", QColor(), false);
  QCoreApplication::processEvents();
  EXPECT_EQ(controller.lines(), QList<int>{controller.logText()->document()->characterCount() - 1});

  const QStringList fileLines = fileText(logPath()).split('\n', Qt::SkipEmptyParts);
  // Clearing writes a marker line to the file instead of truncating it: before, marker, after.
  ASSERT_EQ(fileLines.size(), 3);
  EXPECT_TRUE(fileLines[0].endsWith(" before"));
  EXPECT_EQ(fileLines[1], "**** clear log ****");
  EXPECT_TRUE(fileLines[2].endsWith(" after"));

  const QString copy = dir.filePath("saved/copy.log");
  QDir().mkpath(dir.filePath("saved"));
  controller.saveLogTo(copy);
  EXPECT_EQ(fileText(copy), fileText(logPath()));

  // A new run starts with an empty file.
  MessagesController next(logPath(), new FakeEngine);
  // A new controller on the same path starts the file empty.
  EXPECT_TRUE(fileText(logPath()).isEmpty());
}

TEST_F(Messages, SpeaksThePartAfterTheLastColonOnlyWhenAskedAndEnabled) {
  auto *engine = new FakeEngine;
  MessagesController controller(logPath(), engine);
  // Only the text after the last colon is spoken, and only for messages flagged to speak.
  controller.messageReceived("Imager Agent: CCD Simulator: Exposure failed", Qt::red, true);
  controller.messageReceived("Imager Agent: quiet line", Qt::green, false);
  EXPECT_EQ(engine->said, QStringList{"Exposure failed"});
  // Stopping the first text leaves the queue idle before sounds are switched off.
  engine->stop();
  QCoreApplication::processEvents();

  // With enableSounds false, a flagged message is still written to the log but not spoken.
  QSettings().setValue("enableSounds", false);
  controller.messageReceived("Mount Agent: Slew failed", Qt::red, true);
  QCoreApplication::processEvents();
  EXPECT_EQ(engine->said, QStringList{"Exposure failed"});
  EXPECT_TRUE(fileText(logPath()).contains("Mount Agent: Slew failed"));
}

TEST_F(Messages, SpeechQueueSpeaksInOrderWithoutOverlap) {
  auto *engine = new FakeEngine;
  SpeechQueue queue(engine);
  queue.enqueue("one");
  queue.enqueue("two");
  queue.enqueue("three");
  // The first text goes to the engine at once; the other two wait.
  EXPECT_EQ(engine->said, QStringList{"one"});
  EXPECT_EQ(queue.pending(), 2);
  // Each stop followed by processEvents lets the queued next hand over one more text.
  for (int i = 0; i < 3; ++i) {
    engine->stop();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(engine->said, (QStringList{"one", "two", "three"}));
  EXPECT_EQ(engine->overlaps, 0);
  EXPECT_FALSE(queue.busy());
}

// The machine's own voice: without an audio device every text is dropped quietly and the queue drains.
TEST_F(Messages, SystemVoiceWithoutAudioNeverBlocksOrStalls) {
  // No engine is given, so the queue uses TextToSpeechEngine.
  SpeechQueue queue;
  queue.enqueue("first");
  queue.enqueue("second");
  // "first" is already with the engine, so only "second" is pending.
  EXPECT_EQ(queue.pending(), 1);
  // Waits up to 30 s: the queued finish or the one-second poll must drain the queue with no help
  // from the test.
  QTRY_VERIFY_WITH_TIMEOUT(!queue.busy() && queue.pending() == 0, 30000);
}


// The log of a run lives in the user's own state folder, created private, and a link planted
// where the file goes is replaced, never written through.
TEST_F(Messages, LogFileIsPrivateAndNeverFollowsALink) {
  const QByteArray home = qgetenv("HOME");
  // Without XDG_STATE_HOME the path falls under HOME/.local/state; with it set, it falls under
  // that folder.
  qunsetenv("XDG_STATE_HOME");
  qputenv("HOME", dir.filePath("home").toUtf8());
  EXPECT_EQ(MessagesController::defaultFileURL(), dir.filePath("home/.local/state/velmoratest/VelmoraTest"));
  // HOME is restored before the second case, and XDG_STATE_HOME is unset again once the path is
  // read.
  qputenv("HOME", home);
  qputenv("XDG_STATE_HOME", dir.filePath("state").toUtf8());
  const QString path = MessagesController::defaultFileURL();
  qunsetenv("XDG_STATE_HOME");
  EXPECT_EQ(path, dir.filePath("state/velmoratest/VelmoraTest"));
  {
    // The controller lives in its own scope, so the file is checked after the controller is gone.
    MessagesController controller(path, new FakeEngine);
    controller.messageReceived("first", QColor(), false);
  }
  struct stat folder {}, file {};
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder), 0);
  // lstat, not stat, so a link at the path would be reported as a link and not as its target.
  ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::getuid());
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  // Someone put a link where the next run's log goes.
  const QString victim = dir.filePath("victim");
  QFile target(victim);
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write("precious\n");
  target.close();
  QFile::remove(path);
  // A link now sits at the log path and points at a file holding other data.
  ASSERT_TRUE(QFile::link(victim, path));
  {
    MessagesController controller(path, new FakeEngine);
    controller.messageReceived("second", QColor(), false);
  }
  // The linked file is untouched, and the path is now a plain file holding the new line.
  EXPECT_EQ(fileText(victim), "precious\n");
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_TRUE(fileText(path).endsWith("second\n"));
}

TEST_F(Messages, LogFileRefusesFoldersOthersControl) {
  QDir(dir.path()).mkpath("real");
  // Each case prepares the folder a different way; openPrivateFile must refuse every one with a
  // negative descriptor and a problem text.
  struct Case {
    const char *name;
    std::function<void(const QString &)> prepare;
  } cases[] = {
      {"link to a folder", [&](const QString &folder) { QFile::link(dir.filePath("real"), folder); }},
      {"writable by others", [](const QString &folder) {
         QDir().mkpath(folder);
         QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::WriteOther | QFileDevice::ReadOther | QFileDevice::ExeOther);
       }},
      {"another user's", [](const QString &folder) {
         QDir().mkpath(folder);
         if (::getuid() == 0)
           (void)::chown(QFile::encodeName(folder).constData(), 65534, 65534);
       }},
  };
  for (const Case &c : cases) {
    const QString folder = dir.filePath(c.name);
    c.prepare(folder);
    // The folder is only handed to another owner as superuser; otherwise it stays ours and the
    // case is skipped.
    if (QString(c.name) == "another user's" && ::getuid() != 0)
      continue; // only the superuser can hand a folder to someone else
    QString problem;
    const int descriptor = MessagesController::openPrivateFile(folder + "/Velmora", &problem);
    EXPECT_LT(descriptor, 0) << c.name;
    EXPECT_FALSE(problem.isEmpty()) << c.name;
    if (descriptor >= 0)
      ::close(descriptor);
  }
  // Nothing was created through the link in the real folder.
  EXPECT_FALSE(QFile::exists(dir.filePath("real/Velmora")));
}

}  // namespace
