/*
 * Passes a Qt byte buffer to the byte-pointer header check and returns its message as a QString;
 * read treats an empty message as a header without problems.
 */
#include "FITSHeaderCheck.h"

#include "indigo/fits_header_check.h"

QString fitsHeaderProblem(const QByteArray &bytes, qint64 offset, int unit) {
  return QString::fromStdString(velmora::fits_header_problem(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                                             bytes.size(), offset, unit));
}
