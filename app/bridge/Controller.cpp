/*
 * Implements the controller base: lock, unlock and tryLock wrap one binary semaphore, and setting
 * the bridge registers the controller as its delegate, which the destructor undoes while the
 * bridge still exists.
 */
#include "Controller.h"

#include "INDIGO.h"

#include <QtGlobal>

#include <chrono>

void BaseController::lock() {
  semaphore.acquire();
}

void BaseController::unlock() {
  semaphore.release();
}

bool BaseController::tryLock() {
  return semaphore.try_acquire();
}

INDIGO *INDIGOController::indigo() const {
  if (!bridge)
    qFatal("INDIGOController used before its bridge was set");
  return bridge;
}

INDIGOController::~INDIGOController() {
  if (bridge)
    bridge->removeDelegate(this);
}

void INDIGOController::setIndigo(INDIGO *indigo) {
  bridge = indigo;
  indigo->addDelegate(this);
}
