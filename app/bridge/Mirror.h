#pragma once
// The property mirror: the application's model of every device any connected server defines.
// Values are never copied: each accessor reads the framework's live record when called.
// Tables are created, changed and read on the main thread only (the bridge changes them).

#include "indigo/indigo_bus.h"
#include "indigo/indigo_client.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

class Device;
class Image;
class Property;

// A driver of the catalogue: a plug-in library or an INDI driver executable.
class Driver {
public:
  QString name;    // framework driver name, e.g. "indigo_ccd_ptp"
  QString label;   // the catalogue's description
  QString version;
  bool library = true;            // a loadable plug-in rather than an executable
  std::atomic<bool> state{false}; // loaded
  QString path;                   // the name for a library, the full path for an executable
  std::atomic<indigo_driver_entry *> driver{nullptr}; // framework driver entry once loaded
  std::atomic<indigo_subprocess_entry *> subprocess{nullptr}; // framework subprocess entry once started

  // The label, with " [INDI]" for an executable.
  QString description() const;
  bool isAgent() const { return name.startsWith(QLatin1String("indigo_agent")); }
};

class Item {
public:
  Item(QString name, const Property *owner, int index);
  virtual ~Item() = default;

  QString name;
  indigo_item *item;

  QString description() const; // the item's label
  QString hints() const;

protected:
  // False once the owning property was deleted: its record may be freed, values read as empty.
  bool alive() const;
  const Property *owner;
  indigo_property *record; // owning property record, whose lock guards the values
};

class TextItem : public Item {
public:
  using Item::Item;
  QString value() const; // whole text, however long
};

class NumberItem : public Item {
public:
  using Item::Item;
  double value() const;
  double target() const;
  double min() const;
  double max() const;
  double step() const;
  QString format() const;
};

class SwitchItem : public Item {
public:
  SwitchItem(QString name, const Property *owner, int index);
  bool value() const;
  bool proposedValue; // staged by controllers before sending a change
};

class LightItem : public Item {
public:
  using Item::Item;
  indigo_property_state value() const;
};

class BLOBItem : public Item {
public:
  using Item::Item;

  // The file suffix: "." and the URL path's extension when the URL parses, else the record's format.
  QString format() const;
  // The bytes of the current BLOB, copied from the record (on the main thread) or fetched from
  // its URL (on the calling thread) at the first call after an update. Empty when none.
  // Returns what is cached, without waiting, while another thread is fetching.
  QByteArray value();
  // The decoded image of value(), decoded once per update; null when there are no bytes or
  // another thread holds the item.
  std::shared_ptr<Image> image();
  // Drops the cached bytes and image unless another thread holds the item (then they stay).
  void releaseCache();

  std::optional<QByteArray> cachedValue() const;
  std::shared_ptr<Image> cachedImage() const;

  // The record's URL text (empty when none).
  QString url() const;

private:
  std::mutex lock;               // only ever try-locked: the fetch and the release never wait
  mutable std::mutex cacheGuard; // keeps readers of the cache race-free while a fetch stores
  std::optional<QByteArray> cached;
  std::shared_ptr<Image> decoded;
};

class Group {
public:
  QString name;
  QMap<QString, std::shared_ptr<Property>> properties;
  QString description() const { return name; }
};

// Serialises the event deliveries of one property (and of its successor when a deleted
// property is defined again before its deletion was delivered).
struct DeliveryQueue {
  struct Delivery {
    std::function<void()> background;
    std::function<void()> main;
  };
  std::binary_semaphore semaphore{1};
  std::mutex mutex;
  std::deque<Delivery> pending;
  bool draining = false;
};

class Property {
public:
  // Builds the mirror of a record: item names in the record's order, items of the record's kind.
  // `queue` continues the deliveries of a deleted predecessor of the same name.
  Property(std::shared_ptr<Device> device, indigo_property *record, std::shared_ptr<DeliveryQueue> queue = nullptr);

  std::shared_ptr<Device> device;
  QString group;
  QString name;
  QStringList itemNames;
  QMap<QString, std::shared_ptr<Item>> items;
  std::atomic<qint64> seq{0}; // update events accepted
  bool legacy = false;        // the device speaks a protocol below 2.0
  bool blobEnabled = false;   // the BLOB delivery last chosen through enableBLOB
  indigo_property *property;  // the framework's live record
  std::shared_ptr<DeliveryQueue> queue;
  std::binary_semaphore &semaphore; // event order: held from the background wait to the end of delivery
  // Set on the main thread when the framework deletes the property; from then on the record may
  // be freed, value accessors read as empty and pending updates are not delivered.
  std::atomic<bool> removed{false};

  enum class StatusIcon { None, Available, PartiallyAvailable, Unavailable };

  // Value accessors: never call them once the property was deleted.
  indigo_property_state state() const;
  indigo_property_type type() const;
  indigo_property_perm perm() const;
  indigo_rule rule() const;
  bool readOnly() const;
  QString description() const; // the record's label
  QString hints() const;
  StatusIcon statusIcon() const;

  void lock() { semaphore.acquire(); }
  void unlock() { semaphore.release(); }

  // Typed lookup by name; null when absent or of another kind.
  TextItem *textItem(const QString &item) const;
  NumberItem *numberItem(const QString &item) const;
  SwitchItem *switchItem(const QString &item) const;
  LightItem *lightItem(const QString &item) const;
  BLOBItem *blobItem(const QString &item) const;

  // Event delivery of this property, strictly one at a time in the order queued: each step
  // waits on `semaphore` on the background pool, runs `background` there, then runs `main` on
  // the main thread and signals the semaphore.
  void deliver(std::function<void()> background, std::function<void()> main);
};

class Device {
public:
  explicit Device(QString name) : name(std::move(name)) {}

  QString name;
  QMap<QString, std::shared_ptr<Property>> properties;
  QMap<QString, std::shared_ptr<Group>> groups;
  bool connected = false;
  std::shared_ptr<Property> connectionProperty;
  bool isControlling = false;
  bool isControlled = false;

  // "CCD Imager @ obs" reads "CCD Imager @ <display name of obs>"; a local name reads as itself.
  QString description() const;
  // " @ obs" for "CCD Imager @ obs"; empty for a local device.
  QString serverSuffix() const;
  // The server's display name (through the alias table), or the whole name of a local device.
  QString displayServerName() const;

  // Application-wide server key → display name, edited by the server list.
  static QHash<QString, QString> serverAliases;

  // The existing property of the record's name, or a new one filed under its group.
  std::shared_ptr<Property> findOrCreateProperty(const std::shared_ptr<Device> &self, indigo_property *record,
                                                 bool *created = nullptr);
  // Drops the property from its table and its group, and the group when it becomes empty;
  // with `only`, just when the property of that name is that object.
  void removeProperty(const QString &name, const Property *only = nullptr);
  // Applies the connection rule from the "CONNECTION" property.
  void updateConnection();
};
