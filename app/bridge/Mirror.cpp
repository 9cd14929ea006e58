/*
 * Mirrors framework property records as shared Device, Group, Property and Item objects, and
 * orders the delivery of their events. Items read straight from the record under its lock and
 * answer empty once their Property is marked removed. BLOB items copy their bytes on the main
 * thread or fetch them from the record's URL, caching both the bytes and the decoded image. Each
 * Property has a DeliveryQueue: deliver appends a step, kick takes the queue's semaphore,
 * startNext runs the step's background part and posts its main part, and that part releases the
 * semaphore and kicks the next step. A property defined again before its removal is delivered
 * shares the old queue.
 */
#include "Mirror.h"

#include "Dispatch.h"
#include "Image.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QtDebug>

#include <thread>

using indigo::property_lock;

namespace {

// The single-board server distribution names itself by this default; users know it by the other.
const char *const BOARD_SERVER_NAME = "indigosky";
const char *const BOARD_SERVER_DISPLAY_NAME = "INDIGO Sky";

// A URL as the record gives it, or an invalid QUrl when the text is not an absolute URL.
QUrl parsedURL(const QString &text) {
  // Empty or malformed text is invalid, and so is a relative reference such as "images/a.fits", so
  // only absolute URLs are ever fetched.
  if (text.isEmpty())
    return {};
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative())
    return {};
  return url;
}

// Reads a whole resource over HTTP, blocking the calling thread. The request runs on a short-lived
// thread of its own so that no event loop is nested on the caller (which may be the main thread).
// A resource larger than the largest image is abandoned as soon as that shows (`why` says so).
std::optional<QByteArray> fetchURL(const QUrl &url, QString &why) {
  std::optional<QByteArray> result;
  const qint64 largest = Image::largestImageBytes();
  // The thread captures by reference and is joined before returning, so result and why outlive it.
  // The manager and reply are created, used and destroyed on that thread.
  std::thread thread([&] {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // A transfer that receives no data for 30000 ms ends with an error.
    request.setTransferTimeout(30000);
    QNetworkReply *reply = manager.get(request);
    bool tooLarge = false;
    // Either the received count or the announced total above the limit aborts the transfer;
    // tooLarge makes the abort happen once. With a 100 MiB limit, a Content-Length of 150 MiB is
    // aborted from metaDataChanged before any body arrives.
    const auto check = [&](qint64 received, qint64 total) {
      if (!tooLarge && (received > largest || total > largest)) {
        tooLarge = true;
        reply->abort();
      }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid())
        check(0, length.toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that is already finished won't emit finished again, so the loop is entered only when
    // it isn't.
    if (!reply->isFinished())
      loop.exec();
    // tooLarge is checked first because the abort also sets an error. The limit is shown in MiB,
    // so 104857600 >> 20 gives 100.
    if (tooLarge)
      why = QStringLiteral("larger than the largest image taken in (%1 MiB)").arg(largest >> 20);
    else if (reply->error() == QNetworkReply::NoError)
      result = reply->readAll();
    else
      why = reply->errorString();
    delete reply;
  });
  thread.join();
  return result;
}

// Signals a queue's semaphore once: when the delivery step has run, or when the step is
// dropped unrun at shutdown.
struct SemaphoreHold {
  explicit SemaphoreHold(std::shared_ptr<DeliveryQueue> queue) : queue(std::move(queue)) {}
  ~SemaphoreHold() { release(); }
  // The released flag lets release signal the semaphore once, even though both the explicit call
  // after the main step and the destructor call it.
  void release() {
    if (!released.exchange(true))
      queue->semaphore.release();
  }
  std::shared_ptr<DeliveryQueue> queue;
  std::atomic<bool> released{false};
};

// Declared ahead because kick and startNext call each other.
void startNext(const std::shared_ptr<DeliveryQueue> &queue);

// Starts the next pending delivery. The semaphore is taken without waiting where that is
// possible (the usual case, on the main thread); otherwise one pool task per property waits
// for it, so that waiting never happens on the main thread and several waiters can never be
// woken out of order.
void kick(const std::shared_ptr<DeliveryQueue> &queue) {
  // try_acquire is used only on the main thread. Anywhere else, a pool task blocks in acquire
  // instead.
  if (Dispatch::onMainThread() && queue->semaphore.try_acquire()) {
    startNext(queue);
    return;
  }
  Dispatch::background([queue] {
    queue->semaphore.acquire();
    startNext(queue);
  });
}

// With the semaphore held: runs the background part of the oldest delivery, then queues its
// step to the main thread, which signals the semaphore and goes on with the next one.
void startNext(const std::shared_ptr<DeliveryQueue> &queue) {
  DeliveryQueue::Delivery delivery;
  {
    std::lock_guard guard(queue->mutex);
    // With nothing pending, draining is cleared and the permit returned, so the next deliver
    // starts a fresh kick.
    if (queue->pending.empty()) {
      queue->draining = false;
      queue->semaphore.release();
      return;
    }
    delivery = std::move(queue->pending.front());
    queue->pending.pop_front();
  }
  // The background part runs outside the queue mutex, on whichever thread holds the permit.
  if (delivery.background)
    delivery.background();
  // The hold is made after the background part, so the permit stays taken through both parts. If
  // the posted step is dropped unrun, destroying the hold still releases it.
  auto hold = std::make_shared<SemaphoreHold>(queue);
  // After the main part, the permit is released before pending is checked. An empty queue clears
  // draining; otherwise the chain continues with kick.
  Dispatch::mainAsync([hold, main = std::move(delivery.main)] {
    if (main)
      main();
    hold->release();
    {
      std::lock_guard guard(hold->queue->mutex);
      if (hold->queue->pending.empty()) {
        hold->queue->draining = false;
        return;
      }
    }
    kick(hold->queue);
  });
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString Driver::description() const {
  // Executables get " [INDI]" appended, so a label "CCD" shows as "CCD [INDI]".
  return library ? label : label + QStringLiteral(" [INDI]");
}

// ---------------------------------------------------------------------------------------------

Item::Item(QString name, const Property *owner, int index)
    : name(std::move(name)), item(&owner->property->items[index]), owner(owner), record(owner->property) {}

// Every item accessor answers an empty value (0, false, "") once its Property is marked removed,
// without reading the record.
bool Item::alive() const {
  return !owner->removed.load(std::memory_order_acquire);
}

QString Item::description() const {
  if (!alive())
    return {};
  // The label is copied under the record's lock, as the device may change records on its own
  // threads.
  property_lock guard(record);
  return QString::fromUtf8(item->label);
}

QString Item::hints() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return QString::fromUtf8(item->hints);
}

QString TextItem::value() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return QString::fromUtf8(indigo_get_text_item_value(item));
}

double NumberItem::value() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->number.value;
}

double NumberItem::target() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->number.target;
}

double NumberItem::min() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->number.min;
}

double NumberItem::max() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->number.max;
}

double NumberItem::step() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->number.step;
}

QString NumberItem::format() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return QString::fromUtf8(item->number.format);
}

// proposedValue starts as the switch's value read at construction.
SwitchItem::SwitchItem(QString name, const Property *owner, int index)
    : Item(std::move(name), owner, index), proposedValue(value()) {}

bool SwitchItem::value() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->sw.value;
}

indigo_property_state LightItem::value() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return item->light.value;
}

QString BLOBItem::url() const {
  if (!alive())
    return {};
  property_lock guard(record);
  return QString::fromUtf8(item->blob.url);
}

QString BLOBItem::format() const {
  QUrl url = parsedURL(this->url());
  if (url.isValid()) {
    QString path = url.path();
    qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && dot > path.lastIndexOf(QLatin1Char('/')))
      return path.mid(dot);
  }
  if (!alive())
    return {};
  property_lock guard(record);
  return QString::fromUtf8(item->blob.format);
}

std::optional<QByteArray> BLOBItem::cachedValue() const {
  // cacheGuard guards cached and decoded, and both getters return copies.
  std::lock_guard guard(cacheGuard);
  return cached;
}

std::shared_ptr<Image> BLOBItem::cachedImage() const {
  std::lock_guard guard(cacheGuard);
  return decoded;
}

QByteArray BLOBItem::value() {
  // While another thread holds lock for a fetch or decode, this call returns the cached bytes, or
  // empty, instead of waiting.
  std::unique_lock fetching(lock, std::try_to_lock);
  if (!fetching.owns_lock())
    return cachedValue().value_or(QByteArray());
  std::optional<QByteArray> bytes = cachedValue();
  if (!bytes) {
    // The device may replace the bytes on its own threads; copy them where events are ordered.
    Dispatch::mainSync([&] {
      if (!alive())
        return;
      property_lock guard(record);
      // A null value or zero size leaves bytes empty, so the URL is tried next.
      if (item->blob.value && item->blob.size > 0)
        bytes = QByteArray(static_cast<const char *>(item->blob.value), qsizetype(item->blob.size));
    });
  }
  if (!bytes) {
    QString text = url();
    QUrl url = parsedURL(text);
    if (url.isValid()) {
      QString why;
      bytes = fetchURL(url, why);
      if (!bytes)
        qWarning().noquote() << "Failed to fetch " + text + QStringLiteral(": ") + why;
    }
  }
  {
    std::lock_guard guard(cacheGuard);
    // The result is stored even when empty. A failed fetch is therefore tried again on the next
    // call, while bytes that were obtained are reused until releaseCache.
    cached = bytes;
  }
  return bytes.value_or(QByteArray());
}

std::shared_ptr<Image> BLOBItem::image() {
  if (std::shared_ptr<Image> image = cachedImage())
    return image;
  QByteArray bytes = value();
  if (bytes.isEmpty())
    return nullptr;
  // Decoding is done under lock. If another thread holds it, that thread's cached image is
  // returned, which may be null.
  std::unique_lock decoding(lock, std::try_to_lock);
  if (!decoding.owns_lock())
    return cachedImage();
  auto image = std::make_shared<Image>(bytes, format());
  // An image of size 0 gives null and isn't cached, so the next call decodes the cached bytes
  // again.
  if (image->size == 0)
    return nullptr;
  std::lock_guard guard(cacheGuard);
  decoded = image;
  return image;
}

void BLOBItem::releaseCache() {
  // Nothing is dropped while a fetch or decode holds lock.
  std::unique_lock held(lock, std::try_to_lock);
  if (!held.owns_lock())
    return;
  std::lock_guard guard(cacheGuard);
  cached.reset();
  decoded.reset();
}

// ---------------------------------------------------------------------------------------------

Property::Property(std::shared_ptr<Device> device, indigo_property *record, std::shared_ptr<DeliveryQueue> queue)
    : device(std::move(device)), property(record),
      queue(queue ? std::move(queue) : std::make_shared<DeliveryQueue>()), semaphore(this->queue->semaphore) {
  // The queue is the given one or a new one, and semaphore refers to that queue's semaphore.
  // Group, name and items are read once under the record's lock, with one Item per record item
  // whose kind follows the vector type. An unknown type returns at the first item, leaving the
  // property with no items.
  property_lock guard(record);
  group = QString::fromUtf8(record->group);
  name = QString::fromUtf8(record->name);
  for (int index = 0; index < record->count; ++index) {
    QString itemName = QString::fromUtf8(record->items[index].name);
    std::shared_ptr<Item> item;
    switch (record->type) {
    case INDIGO_TEXT_VECTOR:
      item = std::make_shared<TextItem>(itemName, this, index);
      break;
    case INDIGO_NUMBER_VECTOR:
      item = std::make_shared<NumberItem>(itemName, this, index);
      break;
    case INDIGO_SWITCH_VECTOR:
      item = std::make_shared<SwitchItem>(itemName, this, index);
      break;
    case INDIGO_LIGHT_VECTOR:
      item = std::make_shared<LightItem>(itemName, this, index);
      break;
    case INDIGO_BLOB_VECTOR:
      item = std::make_shared<BLOBItem>(itemName, this, index);
      break;
    default:
      return;
    }
    itemNames.append(itemName);
    items.insert(itemName, item);
  }
}

indigo_property_state Property::state() const {
  // A removed property reports Idle, and the other accessors return default enum values.
  if (removed)
    return INDIGO_IDLE_STATE;
  return indigo::property_state(property);
}

indigo_property_type Property::type() const {
  if (removed)
    return {};
  property_lock guard(property);
  return property->type;
}

indigo_property_perm Property::perm() const {
  if (removed)
    return {};
  property_lock guard(property);
  return property->perm;
}

indigo_rule Property::rule() const {
  if (removed)
    return {};
  property_lock guard(property);
  return property->rule;
}

bool Property::readOnly() const {
  return perm() == INDIGO_RO_PERM;
}

QString Property::description() const {
  if (removed)
    return {};
  property_lock guard(property);
  return QString::fromUtf8(property->label);
}

QString Property::hints() const {
  if (removed)
    return {};
  property_lock guard(property);
  return QString::fromUtf8(property->hints);
}

// OK, Busy and Alert map to the three icons; Idle, and a removed property, give None.
Property::StatusIcon Property::statusIcon() const {
  switch (state()) {
  case INDIGO_OK_STATE:
    return StatusIcon::Available;
  case INDIGO_BUSY_STATE:
    return StatusIcon::PartiallyAvailable;
  case INDIGO_ALERT_STATE:
    return StatusIcon::Unavailable;
  default:
    return StatusIcon::None;
  }
}

// Each accessor returns null for an unknown name or for an item of a different kind.
TextItem *Property::textItem(const QString &item) const {
  return dynamic_cast<TextItem *>(items.value(item).get());
}

NumberItem *Property::numberItem(const QString &item) const {
  return dynamic_cast<NumberItem *>(items.value(item).get());
}

SwitchItem *Property::switchItem(const QString &item) const {
  return dynamic_cast<SwitchItem *>(items.value(item).get());
}

LightItem *Property::lightItem(const QString &item) const {
  return dynamic_cast<LightItem *>(items.value(item).get());
}

BLOBItem *Property::blobItem(const QString &item) const {
  return dynamic_cast<BLOBItem *>(items.value(item).get());
}

// Steps are appended under the mutex. Only the call that finds the queue idle sets draining and
// kicks, so each queue has at most one running chain.
void Property::deliver(std::function<void()> background, std::function<void()> main) {
  {
    std::lock_guard guard(queue->mutex);
    queue->pending.push_back({std::move(background), std::move(main)});
    if (queue->draining)
      return;
    queue->draining = true;
  }
  kick(queue);
}

// ---------------------------------------------------------------------------------------------

QHash<QString, QString> Device::serverAliases;

QString Device::description() const {
  // A name without "@" or without " @ " is returned as is. Otherwise "CCD @ host" becomes "CCD @ "
  // followed by the display name of "host".
  qsizetype at = name.indexOf(QLatin1String(" @ "));
  if (!name.contains(QLatin1Char('@')) || at < 0)
    return name;
  return name.left(at) + QStringLiteral(" @ ") + displayServerName();
}

QString Device::serverSuffix() const {
  qsizetype at = name.indexOf(QLatin1String(" @ "));
  return at < 0 ? QString() : name.mid(at);
}

QString Device::displayServerName() const {
  // The two characters after "@" are skipped, so "CCD @ host" gives "host". An entry in
  // serverAliases wins over the board server's default name, which is shown as its display name.
  qsizetype at = name.indexOf(QLatin1Char('@'));
  if (at < 0)
    return name;
  QString server = name.mid(at + 2);
  auto alias = serverAliases.constFind(server);
  if (alias != serverAliases.constEnd())
    return alias.value();
  if (server == QLatin1String(BOARD_SERVER_NAME))
    return QString::fromLatin1(BOARD_SERVER_DISPLAY_NAME);
  return server;
}

std::shared_ptr<Property> Device::findOrCreateProperty(const std::shared_ptr<Device> &self, indigo_property *record,
                                                       bool *created) {
  QString propertyName = QString::fromUtf8(record->name);
  std::shared_ptr<Property> existing = properties.value(propertyName);
  // A live property is returned as it is, and the record passed in isn't used.
  if (existing && !existing->removed) {
    if (created)
      *created = false;
    return existing;
  }
  // A property deleted and defined again before its deletion was delivered: the new one takes
  // its place at once and queues behind it, so delegates still see delete before define.
  if (existing)
    removeProperty(propertyName);
  auto property = std::make_shared<Property>(self, record, existing ? existing->queue : nullptr);
  properties.insert(property->name, property);
  // A group is created with its first property.
  std::shared_ptr<Group> &group = groups[property->group];
  if (!group) {
    group = std::make_shared<Group>();
    group->name = property->group;
  }
  group->properties.insert(property->name, property);
  // CONNECTION is remembered for updateConnection.
  if (property->name == QLatin1String("CONNECTION"))
    connectionProperty = property;
  if (created)
    *created = true;
  return property;
}

void Device::removeProperty(const QString &propertyName, const Property *only) {
  std::shared_ptr<Property> property = properties.value(propertyName);
  // With only set, the removal happens only if the mapped Property is that object, so a newer one
  // under the same name stays. A group is removed once it is empty.
  if (!property || (only && property.get() != only))
    return;
  properties.remove(propertyName);
  auto group = groups.constFind(property->group);
  if (group != groups.constEnd()) {
    group.value()->properties.remove(propertyName);
    if (group.value()->properties.isEmpty())
      groups.remove(property->group);
  }
  if (connectionProperty == property)
    connectionProperty.reset();
}

void Device::updateConnection() {
  // Without CONNECTION, or without a "CONNECTED" item, connected is left unchanged. Alert means
  // disconnected; otherwise the device is connected only when the record is OK and "CONNECTED" is
  // on.
  if (!connectionProperty)
    return;
  indigo_property *record = connectionProperty->property;
  property_lock guard(record);
  if (record->state == INDIGO_ALERT_STATE) {
    connected = false;
    return;
  }
  for (int index = 0; index < record->count; ++index) {
    if (strcmp(record->items[index].name, "CONNECTED") == 0) {
      connected = record->state == INDIGO_OK_STATE && record->items[index].sw.value;
      return;
    }
  }
}
