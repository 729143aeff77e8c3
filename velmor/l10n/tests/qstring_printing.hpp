// GoogleTest prints a QString that fails a check as its text in quotes (ADL finds it beside QString).
#pragma once

#include <ostream>

#include <QString>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
