// SPDX-License-Identifier: MIT
// Every string a person reads goes through gettext; only English ships,
// and a translation needs no change to the code.
#ifndef SHREDDER_GTK_I18N_H
#define SHREDDER_GTK_I18N_H

#include <libintl.h>

#define _(text) gettext(text)
// Plural forms: ngettext picks the form for the count.
#define N_(one, many, count) ngettext(one, many, static_cast<unsigned long>(count))

#endif  // SHREDDER_GTK_I18N_H
