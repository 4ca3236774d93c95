// The reader of old-style property-list text, the notation in which the
// preferences tool prints values and users type them:
//
//   { key = value; "another key" = ( one, "two words", <0fa1 2b> ); }
//
// Values are dictionaries ({ key = value; … } with string keys, each entry
// ended by a semicolon), arrays (( value, … ), a trailing comma allowed),
// data (<hex digits>, spaces allowed between them) and strings (quoted or
// bare words, see cf/OldStyleText.h); the notation has no numbers, booleans
// or dates, so "1" is a string. Comments may appear wherever space may. A
// later entry with the same key replaces an earlier one.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <string>
#include <string_view>

namespace platform::prefs {

// The value the UTF-8 text holds (owned by the caller, containers mutable),
// or null with a message that names the line in error when the text is not
// exactly one old-style value (surrounding space and comments aside).
CFPropertyListRef ParseOldStylePlist(std::string_view utf8, std::string& error);

}  // namespace platform::prefs
