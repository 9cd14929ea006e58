// The object search: the lists first, then SIMBAD's script service, here a local server that
// answers as the service does.
#include "MapFixture.h"
#include "ObjectSearch.h"

#include "INDIGO.h"

#include <QLineEdit>
#include <QMenu>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Texts of the menu's actions in order, section headings included.
QStringList titles(QMenu *menu) {
  QStringList list;
  for (QAction *action : menu->actions())
    list << action->text();
  return list;
}

// What the service printed for "query id vega" (its console and data parts, trimmed).
const QByteArray VEGA_ANSWER =
    "C.D.S.  -  SIMBAD4 rel 1.8  -  2024.01.20CET20:00:00\n\n"
    "simbad-script\n-------------\n::script::::::::::::::::::::::::::::::::::::::::::::::::::::::::\n\n"
    "format object \"BEGIN\\nRA %COO(d;A;ICRS; J2000)\\nDEC ... \\nEND\"\nquery id vega\n\n"
    "::data::::::::::::::::::::::::::::::::::::::::::::::::::::::::::::\n\n"
    "BEGIN\r\nRA 279.23473458\r\nDEC +38.78368896\r\nPM_RA 200.94\r\nPM_DEC 286.23\r\nPLX 130.23\r\nRV -20.60\r\n"
    "TYPE dS*\r\nMAG 0.03\r\nDIM_X ~\r\nDIM_Y ~\r\nDIM_ANGLE ~\r\nID * alf Lyr\r\n* alf Lyr\r\nHIP 91262\r\n"
    "HD 172167\r\nNAME Vega\r\nGJ 721\r\nEND\r\n";

// An error section with no BEGIN block, which is expected to give no objects.
const QByteArray NOT_FOUND = "C.D.S.  -  SIMBAD4 rel 1.8\n\n::error:::::::::::::::::::::::::::::::::::::\n\n"
                             "[3] Identifier not found in the database : NAME XYZZY\n";

// Answers one way per request and keeps the request lines.
class SimbadServer : public QTcpServer {
public:
  // Answer replies 200 with the body. ErrorStatus sends the same body under a 500 status. Drop
  // closes the connection without any reply.
  enum Mode { Answer, Drop, ErrorStatus };
  Mode mode = Answer;
  QByteArray body;
  // The request target of each complete request, in arrival order, for checking what the search
  // asked for.
  QList<QByteArray> targets;

  SimbadServer() {
    // Port 0 lets the system choose a free port; address() reads it back.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *socket = nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // Bytes gather per socket until the blank line that ends the headers, since one request
          // can arrive over several readyRead signals. Any request body is not waited for.
          QByteArray &request = pending[socket];
          request += socket->readAll();
          if (!request.contains("\r\n\r\n"))
            return;
          // The second space-separated word of the request line: the path with its query.
          targets << request.split(' ').value(1);
          // The pending bytes are dropped before any reply, so no way out leaves them held for the
          // socket.
          pending.remove(socket);
          if (mode == Drop) {
            // Closes at once with no status line, which the client reports as a failed connection.
            socket->abort();
            socket->deleteLater();
            return;
          }
          const QByteArray status = mode == ErrorStatus ? "500 Internal Server Error" : "200 OK";
          // Content-Length and Connection: close tell the client how much body to read and that
          // the connection then ends.
          socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
          // The socket is deleted once its disconnect has completed.
          connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
      }
    });
  }
  QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

private:
  QHash<QTcpSocket *, QByteArray> pending;
};

struct LogRecorder : INDIGOController {
  QStringList lines;
  void messageReceived(const QString &text, const QColor &, bool) override { lines << text; }
};

INDIGO &bridge() {
  static INDIGO *shared = new INDIGO;  // lives for the test program, as the application's does
  return *shared;
}

class ObjectSearchTest : public MapFixture {
protected:
  SimbadServer server;
  LogRecorder log;

  void SetUp() override {
    MapFixture::SetUp();
    // The recorder joins the bridge's delegates, so TearDown removes it: the bridge lives on after
    // each test while the recorder does not.
    log.setIndigo(&bridge());
    view->indigo = &bridge();
    view->simbadAddress = server.address();
    // The expected log lines below are recorded at INFO; TearDown sets ERROR back for later tests.
    indigo_set_log_level(INDIGO_LOG_INFO);
  }
  void TearDown() override {
    bridge().delegates.removeAll(&log);
    indigo_set_log_level(INDIGO_LOG_ERROR);
  }

  // Types the text and presses return; waits for SIMBAD when the text goes there.
  void search(const QString &text) {
    // The spy is made before typing so a quick answer is not missed.
    QSignalSpy finished(view, &MapView::simbadFinished);
    panel->objectSearch->setText(text);
    QTest::keyClick(panel->objectSearch, Qt::Key_Return);
    if (searchesSimbad(text)) {
      // The field is expected to stay disabled until the SIMBAD answer or failure arrives.
      EXPECT_FALSE(panel->objectSearch->isEnabled());
      ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
    }
    EXPECT_TRUE(panel->objectSearch->isEnabled());
    view->searchMenu->hide();
    // Every log line handed out so far has arrived.
    const QString marker = QStringLiteral("-- %1 --").arg(text);
    // The marker goes through the same log path as the search's messages and is removed again, so
    // comparisons see only what the search logged.
    bridge().log(marker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.lines.contains(marker); }, 20000));
    log.lines.removeAll(marker);
  }
};

} // namespace

TEST(LocalSearch, FindsNamesAndNumbersInTheLists) {
  // Loads a catalogue of its own, since this test has no fixture.
  auto catalogue = SkyCatalogue::load(QStringLiteral(VELMORA_SOURCE_DIR "/resources"), 1705777200);
  struct Case {
    const char *text;
    QStringList first;  // the first hits, in order
    size_t count;
  } cases[] = {
      {"M31", {"M31, Andromeda Galaxy"}, 1},
      {"Vega", {"HIP91262, Vega"}, 1},
      {"ngc7000", {"NGC7000, North America Nebula"}, 1},
      {"NGC 7000", {}, 0},  // searched as typed: no name has the space
      {"m042", {"M42, Great Orion Nebula"}, 1},
      {"HIP677", {"HIP677, Alpheratz"}, 1},
      {"hip32349", {"HIP32349, Sirius"}, 1},
      {"HIP 32349", {}, 0},  // not a number after "HIP": no hit and no name search
      {"HIP1", {}, 0},       // no named star with that number
      {"mars", {"HIP79043, Marsic", "Mars"}, 2},
      {"xyzzy", {}, 0},
  };
  // The cases show that case is ignored, that a leading zero still finds M42, and that a HIP
  // number finds only stars that have a name.
  for (const Case &c : cases) {
    const auto hits = localSearch(*catalogue, QString::fromUtf8(c.text));
    QStringList found;
    for (const SearchHit &hit : hits)
      found << hit.title;
    // Only the leading hits are compared as a list; the count then covers all of them.
    EXPECT_EQ(found.mid(0, c.first.size()), c.first) << c.text;
    EXPECT_EQ(hits.size(), c.count) << c.text << ": " << found.join(QStringLiteral("; ")).toStdString();
  }
}

TEST(SimbadAnswer, ReadsBlocksIntoEntries) {
  const auto vega = parseSimbadAnswer(VEGA_ANSWER);
  ASSERT_EQ(vega.size(), 1u);
  // The main identifier comes first and the NAME line's text follows it. The HIP line gives the
  // id.
  EXPECT_EQ(vega[0].name, QStringLiteral("* alf Lyr, Vega"));
  EXPECT_EQ(vega[0].id, 91262);
  // RA arrives in degrees and is stored in hours: 279.23473458 / 15.
  EXPECT_NEAR(vega[0].j2kRA, 279.23473458 / 15, 1e-12);
  EXPECT_NEAR(vega[0].j2kDec, 38.78368896, 1e-12);
  EXPECT_FLOAT_EQ(vega[0].promora, 200.94f);
  EXPECT_FLOAT_EQ(vega[0].promodec, 286.23f);
  EXPECT_FLOAT_EQ(vega[0].px, 130.23f);
  EXPECT_FLOAT_EQ(vega[0].rv, -20.6f);
  EXPECT_FLOAT_EQ(vega[0].mag, 0.03f);
  EXPECT_EQ(vega[0].diameter, 0);  // "~": no value

  struct Case {
    const char *answer;
    QStringList names;
  } cases[] = {
      {"BEGIN\nID M 42\nNAME Orion Nebula\nNGC 1976\nEND\n", {"M 42, Orion Nebula, NGC 1976"}},
      {"BEGIN\nID M 42\nNAME Orion Nebula\nNGC 1976\nIC 434\nEND\n", {"IC 434"}},
      {"BEGIN\nID NGC  7000\nNGC  7000\nNAME North America Nebula\nEND", {"NGC  7000, North America Nebula"}},
      {"BEGIN\nID NAME Barnard's Star\nEND\nBEGIN\nRA 1\nEND\nBEGIN\nID HIP 5\nNAME Two\nEND\n", {"Barnard's Star", "Two"}},
      {"BEGIN\nID M 1\nRA 83.63308\nDEC 22.0145", {}},  // no END: nothing
      {"::error::::\n\n[3] Identifier not found in the database : NAME XYZZY\n", {}},
      {"", {}},
  };
  // A block needs an ID line and an END to become an object, and a leading NAME in the ID is
  // dropped. An error page or an empty answer gives nothing.
  for (const Case &c : cases) {
    QStringList names;
    for (const MapEntry &e : parseSimbadAnswer(c.answer))
      names << e.name;
    EXPECT_EQ(names, c.names) << c.answer;
  }

  const auto crab = parseSimbadAnswer("BEGIN\nRA 83.63308\nDEC 22.0145\nDIM_X 7\nDIM_Y 4.2\nRV abc\nMAG 8.4e\nID M 1\nEND\n");
  ASSERT_EQ(crab.size(), 1u);
  // 83.63308 degrees / 15 = 5.575539 hours. DIM_X 7 is larger than DIM_Y 4.2, and the ID line may
  // come last in the block.
  EXPECT_NEAR(crab[0].j2kRA, 5.575539, 1e-6);
  EXPECT_NEAR(crab[0].diameter, 7.0 / 60, 1e-6);  // the larger axis, in degrees
  EXPECT_EQ(crab[0].rv, 0);                        // unreadable numbers are ignored
  EXPECT_EQ(crab[0].mag, 0);
  // The id comes out as 677 although the HIP line is unreadable; the ID line names HIP 677.
  const auto numbered = parseSimbadAnswer("BEGIN\nHIP 12x\nID HIP 677\nNAME Alpheratz\nEND\n");
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(numbered[0].id, 677);
}

TEST(SimbadRequest, SendsTheScriptAsOneQueryValue) {
  const QUrl url = simbadRequest(QStringLiteral("https://simbad.example.org/"), QStringLiteral("NGC 7000"));
  // %5Cn is a backslash and an n passed to SIMBAD inside the format, while the real newline
  // between the format and the query is %0A. Spaces are %20, never +.
  EXPECT_EQ(url.toEncoded(),
            "https://simbad.example.org/simbad/sim-script?script="
            "format%20object%20%22BEGIN%5CnRA%20%25COO(d;A;ICRS;%20J2000)%5CnDEC%20%25COO(d;D;ICRS;J2000)%5CnPM_RA%20%25PM(A)"
            "%5CnPM_DEC%20%25PM(D)%5CnPLX%20%25PLX(V)%5CnRV%20%25RV(V)%5CnTYPE%20%25OTYPE(3)%5CnMAG%20%25FLUXLIST(V;F)"
            "%5CnDIM_X%20%25DIM(X)%5CnDIM_Y%20%25DIM(Y)%5CnDIM_ANGLE%20%25DIM(A)%5CnID%20%25MAIN_ID%5Cn%25IDLIST%5CnEND%22"
            "%0Aquery%20id%20NGC%207000");
  // Characters that would end the value or change it stay inside it.
  EXPECT_EQ(encodeQueryValue("a&b=c+d#e%f é"), "a%26b%3Dc%2Bd%23e%25f%20%C3%A9");
}

// M31 makes no request, while the texts of four or more characters in the other tests do. The
// LOCAL heading is a disabled action.
TEST_F(ObjectSearchTest, ShortTextsStayLocal) {
  search(QStringLiteral("M31"));
  EXPECT_EQ(titles(view->searchMenu), (QStringList{"-- LOCAL --", "M31, Andromeda Galaxy"}));
  EXPECT_TRUE(server.targets.isEmpty());
  EXPECT_FALSE(view->searchMenu->actions().first()->isEnabled());
}

TEST_F(ObjectSearchTest, SimbadHitFollowsTheLocalOnes) {
  server.body = VEGA_ANSWER;
  search(QStringLiteral("Vega"));
  EXPECT_EQ(titles(view->searchMenu), (QStringList{"-- LOCAL --", "HIP91262, Vega", "-- SIMBAD --", "* alf Lyr, Vega"}));
  ASSERT_EQ(server.targets.size(), 1);
  EXPECT_EQ(server.targets[0], simbadRequest(QStringLiteral("http://x"), QStringLiteral("Vega")).toEncoded().mid(8));
  EXPECT_EQ(log.lines, (QStringList{"Waiting for SIMBAD response...", "Processed SIMBAD response"}));

  // Choosing the SIMBAD hit selects a new entry placed for the observer.
  observe();
  // The SIMBAD hit is the menu's last action. Its id comes from the answer's HIP line, and its
  // altitude must match the catalogue's Vega to one arcsecond.
  view->searchMenu->actions().last()->trigger();
  ASSERT_TRUE(view->selection());
  EXPECT_EQ(view->selection()->id, 91262);
  EXPECT_NEAR(view->selection()->alt, star(91262)->alt, 1.0 / 3600);
}

TEST_F(ObjectSearchTest, SimbadAnswersWithoutObjectsAddNothing) {
  struct Case {
    const char *text;
    QByteArray body;
  } cases[] = {
      {"NGC 7000", "BEGIN\nRA 314.6960\nDEC +44.3300\n"},  // cut before END
      {"xyzzy", NOT_FOUND},
      {"HIP 32349", QByteArray("\x00\xff\x13garbage\nEND\nBEGIN\xc3\x28\n", 23)},
  };
  // The third body is built with an explicit length of 23 bytes so its leading zero byte is kept.
  for (const Case &c : cases) {
    server.body = c.body;
    log.lines.clear();
    search(QString::fromUtf8(c.text));
    EXPECT_EQ(titles(view->searchMenu), (QStringList{"-- LOCAL --", "-- SIMBAD --"})) << c.text;
    // An answer without objects still counts as processed, not as a failure.
    EXPECT_EQ(log.lines.last(), QStringLiteral("Processed SIMBAD response"));
  }
  EXPECT_EQ(server.targets.size(), 3);
  // Every case reached the server, and spaces in the text travel as %20.
  EXPECT_TRUE(server.targets[2].endsWith("query%20id%20HIP%2032349"));
}

TEST_F(ObjectSearchTest, NoAnswerIsAFailureAndKeepsTheLocalHits) {
  for (SimbadServer::Mode mode : {SimbadServer::Drop, SimbadServer::ErrorStatus}) {
    server.mode = mode;
    server.body = VEGA_ANSWER;  // an error page is no answer, even when it looks like one
    log.lines.clear();
    search(QStringLiteral("mars"));
    EXPECT_EQ(titles(view->searchMenu), (QStringList{"-- LOCAL --", "HIP79043, Marsic", "Mars", "-- SIMBAD --"}));
    // A dropped connection and a 500 status both end in the failure line, and the local hits stay
    // in the menu.
    EXPECT_EQ(log.lines, (QStringList{"Waiting for SIMBAD response...", "Failed to connect to SIMBAD..."}));
  }
  server.close();  // nothing listens any more
  log.lines.clear();
  // A refused connection logs the same failure.
  search(QStringLiteral("Vega"));
  EXPECT_EQ(log.lines.last(), QStringLiteral("Failed to connect to SIMBAD..."));
}

TEST_F(ObjectSearchTest, DebugLevelEchoesTheAnswer) {
  indigo_set_log_level(INDIGO_LOG_DEBUG);
  server.body = "BEGIN\nID M 1\nEND\n";
  search(QStringLiteral("M  1"));
  // At DEBUG each line of the answer is logged before the closing line, and the text with its
  // doubled space still went to the server.
  EXPECT_EQ(log.lines, (QStringList{"BEGIN", "ID M 1", "END", "Processed SIMBAD response"}));
}
