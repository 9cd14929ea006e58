// The map's search action: local hits at once, SIMBAD's answer when it comes.

#include "MapView.h"
#include "ObjectSearch.h"

#include "indigo/indigo_bus.h"

#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// A SIMBAD answer for one identifier is a few kilobytes; anything far larger is not one.
constexpr qint64 MAX_ANSWER_BYTES = 4 << 20;
// Transfer timeout in milliseconds: after 10 s without data the reply ends with an error, which
// simbadAnswered reports as a failure.
constexpr int TIMEOUT_MS = 10000;

} // namespace

void MapView::search() {
  if (objectSearch)
    search(objectSearch->text());
}

// Rebuilds the menu from scratch. Disabled headers separate the local hits, added at once, from
// the SIMBAD hits that simbadAnswered appends to the same menu later.
void MapView::search(const QString &text) {
  searchMenu->clear();
  searchMenu->addAction(QStringLiteral("-- LOCAL --"))->setEnabled(false);
  if (catalogue)
    for (const SearchHit &hit : localSearch(*catalogue, text))
      addSearchResult(hit.title, catalogueEntry(hit.entry));
  if (searchesSimbad(text)) {
    searchMenu->addAction(QStringLiteral("-- SIMBAD --"))->setEnabled(false);
    // Disconnecting before abort keeps the aborted reply's finished signal from reaching
    // simbadAnswered, which would otherwise re-enable the field and log a failure for the old
    // search.
    if (simbadReply) {  // a newer search replaces the one still waiting
      simbadReply->disconnect(this);
      simbadReply->abort();
      simbadReply->deleteLater();
    }
    QNetworkRequest request(simbadRequest(simbadAddress, text));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(TIMEOUT_MS);
    // Stays disabled until simbadAnswered runs for this reply.
    if (objectSearch)
      objectSearch->setEnabled(false);
    log(QStringLiteral("Waiting for SIMBAD response..."), LogKind::Progress);
    QNetworkReply *reply = network->get(request);
    simbadReply = reply;
    // Aborting here ends the reply with an error, so simbadAnswered finds no answer and logs a
    // failure.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
      if (received > MAX_ANSWER_BYTES)
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { simbadAnswered(reply); });
  }
  Q_EMIT searchMenuChanged();
  if (objectSearch && objectSearch->isVisible())
    searchMenu->popup(objectSearch->mapToGlobal(QPoint(0, objectSearch->height())));
}

void MapView::addSearchResult(const QString &title, const MapEntryRef &entry) {
  QAction *action = searchMenu->addAction(title);
  connect(action, &QAction::triggered, this, [this, entry] { chooseEntry(entry); });
}

void MapView::simbadAnswered(QNetworkReply *reply) {
  // deleteLater keeps the reply usable until this function returns; simbadReply is cleared only if
  // it still points at this reply, not at a newer one.
  reply->deleteLater();
  if (simbadReply == reply)
    simbadReply = nullptr;
  if (objectSearch)
    objectSearch->setEnabled(true);
  // A broken transfer or an error status is no answer, even with some bytes in it.
  const QByteArray answer = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  if (answer.isEmpty()) {
    log(QStringLiteral("Failed to connect to SIMBAD..."), LogKind::Error);
    Q_EMIT simbadFinished();
    return;
  }
  // At debug level each line of the answer is logged, and the last element is dropped when it is
  // empty so a trailing newline adds no empty line.
  if (indigo_get_log_level() >= INDIGO_LOG_DEBUG) {
    QList<QByteArray> lines = answer.split('\n');
    if (lines.last().isEmpty())
      lines.removeLast();
    for (const QByteArray &line : lines)
      log(QString::fromUtf8(line), LogKind::Debug);
  }
  const std::vector<MapEntry> found = parseSimbadAnswer(answer);
  for (const MapEntry &entry : found)
    addSearchResult(entry.name, std::make_shared<MapEntry>(entry));
  log(QStringLiteral("Processed SIMBAD response"), LogKind::Plain);
  Q_EMIT searchMenuChanged();
  // Pops up only when something was found and the menu is not already open from the local results.
  if (!found.empty() && objectSearch && objectSearch->isVisible() && !searchMenu->isVisible())
    searchMenu->popup(objectSearch->mapToGlobal(QPoint(0, objectSearch->height())));
  Q_EMIT simbadFinished();
}
