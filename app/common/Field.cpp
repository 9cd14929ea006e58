/*
 * Forwards user edits and focus changes to Field's optional callbacks, calling each one only when
 * set.
 */
#include "Field.h"

Field::Field(QWidget *parent) : QLineEdit(parent) {
  // textEdited fires only for user edits, not setText.
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (onChange)
      onChange(this);
  });
}

void Field::focusInEvent(QFocusEvent *event) {
  QLineEdit::focusInEvent(event);
  if (onBecomeFirstResponder)
    onBecomeFirstResponder(this);
}

void Field::focusOutEvent(QFocusEvent *event) {
  QLineEdit::focusOutEvent(event);
  if (onResignFirstResponder)
    onResignFirstResponder(this);
}
