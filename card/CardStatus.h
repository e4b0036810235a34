#pragma once
#include <QString>
#include <variant>

namespace kestrow {

// One status line of the card program, as read.
struct CardReady {
    int width;
    int height;
    QString rate; // "30000/1001", or "" when the line has none
};
struct CardLate {
    int count;
};
struct CardError {
    QString message;
};
using CardStatus = std::variant<std::monostate, CardReady, CardLate, CardError>;

// READY and LATE lines with numbers where they belong, ERROR lines; anything else is monostate.
CardStatus parseCardStatus(const QString& line);

// The user's sentence for a program's error text.
QString plainCardMessage(const QString& message);

} // namespace kestrow
