// defaults: looks at and changes the current user's preference domains from
// the command line, as the platform's tool of that name does, through the
// CFPreferences and CFPropertyList calls.
//
// Exit status: 0 done; 1 failed (a domain or key that does not exist, a
// damaged or unreadable file, a domain that could not be written); 2 bad
// usage.
#include <CoreFoundation/CoreFoundation.h>
#include <brevock/CommandLine.h>
#include <fcntl.h>
#include <platform/Diagnostics.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CFText.h"
#include "Describe.h"
#include "Values.h"

namespace defaults {
namespace {

// Returned by commands once the failure has been said on standard error, so main passes it on
// without a message of its own. Bad usage takes a different way out, through Usage.
constexpr int kFailed = 1;

// Run picks commands by its own comparisons and its own table, not from this text, so a verb or
// option added there has to be described here by hand.
constexpr brevock::Usage kUsage{
    "defaults",
    "usage: defaults [-currentHost | -host NAME] read|read-type|write|rename|delete|domains|find|export|import ...\n",
    "Commands:\n"
    "  read                          print every domain\n"
    "  read DOMAIN [KEY]             print the domain, or the value of one key\n"
    "  read-type DOMAIN KEY          print the type of a value\n"
    "  write DOMAIN KEY VALUE        write one value (VALUE below)\n"
    "  write DOMAIN 'PLIST'          replace the domain with a dictionary written as a property list\n"
    "  rename DOMAIN OLD_KEY NEW_KEY rename a key\n"
    "  delete DOMAIN [KEY]           remove a key, or every key of the domain\n"
    "  domains                       list the domains\n"
    "  find WORD                     search domain names, keys and values (ignoring case)\n"
    "  export DOMAIN FILE|-          write the domain as an XML property list (- for standard output)\n"
    "  import DOMAIN FILE|-          replace the domain with an XML, binary or old-style property list\n"
    "  help                          print this text (also --help)\n"
    "  --version                     print the version\n"
    "\n"
    "DOMAIN is a name such as com.example.app; -g or NSGlobalDomain for the global domain; or the\n"
    "absolute path of a property-list file, with or without .plist (for any host only).\n"
    "\n"
    "VALUE is one of:\n"
    "  'PLIST'                       old-style text such as '{ key = value; }', '( a, b )' or '<0a1b>',\n"
    "                                or XML such as '<integer>5</integer>'; other text is a string\n"
    "  -string TEXT\n"
    "  -int | -integer NUMBER        -9223372036854775808 to 18446744073709551615\n"
    "  -float NUMBER\n"
    "  -bool | -boolean true|false|yes|no|1|0\n"
    "  -date DATE                    2024-01-02, 2024-01-02T03:04:05Z or '2024-01-02 03:04:05 +0100'\n"
    "  -data HEX                     hex digits such as 0a1b2c\n"
    "  -array VALUE...               an array of strings and the typed values above\n"
    "  -array-add VALUE...           values appended to the array under KEY\n"
    "  -dict KEY VALUE...            a dictionary of strings and the typed values above\n"
    "  -dict-add KEY VALUE...        entries added to the dictionary under KEY\n"
    "\n"
    "-currentHost works on this host's preferences (-host NAME too, when NAME is this host's name).\n"
    "Preferences are kept in $HOME/Library/Preferences.\n"
    "Exit status: 0 done, 1 failed (no such domain or key, a damaged file, a failed write), 2 bad usage.\n"};

// The file name of the global domain, as the platform names it.
constexpr const char* kGlobalDomainFile = ".GlobalPreferences";
// NameDomain turns this spelling into the file name above for the CFPreferences calls and keeps
// this one for messages, so output shows NSGlobalDomain even when the word given was -g.
constexpr const char* kGlobalDomainName = "NSGlobalDomain";
constexpr std::string_view kPlistExtension = ".plist";
// Larger files are not preferences; import refuses them.
constexpr size_t kMaxImportSize = size_t{64} * 1024 * 1024;

// Bad usage is said in one line, with the shape of a command line and where
// to find the rest.
int Usage(const std::string& problem) { return brevock::BadUsage(kUsage, problem); }

// Gives back the exit status so that a command can say the problem and leave in one statement, as
// in "return Fail(...)". ReadSource ignores the result because it has to return an empty optional
// instead.
int Fail(const std::string& message) {
  std::fprintf(stderr, "defaults: %s\n", message.c_str());
  return kFailed;
}

// Writes by length rather than as a C string, so text holding a NUL byte is not cut short. Write
// errors are not looked at here: they stay in the stream's state, which main checks before it
// reports success.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The store says on this handler what its calls cannot return, such as a
// damaged file it moved aside, and where to.
void PrintDiagnostic(int, const char* message, void*) { std::fprintf(stderr, "defaults: %s\n", message); }

// A domain of the current user as the command line names it.
struct Domain {
  std::string shown;      // as messages name it
  CFRef<CFStringRef> id;  // as the CFPreferences calls take it
  // Borrowed, not owned: Run passes one of the two CFPreferences host constants, which live as
  // long as the program.
  CFStringRef host = nullptr;
};

// Turns the word into the name the CFPreferences calls expect while keeping the user's spelling
// for messages. "/tmp/a.plist" (12 characters) loses the 6 of the extension, giving the id
// "/tmp/a" and the shown name "/tmp/a.plist". A relative name ending in .plist is left alone,
// because only a word starting with '/' is taken as a path.
std::optional<Domain> NameDomain(const std::string& word, CFStringRef host) {
  Domain domain;
  domain.host = host;
  std::string id = word;
  domain.shown = word;
  if (word == "-g" || word == "-globalDomain" || word == kGlobalDomainName || word == kGlobalDomainFile) {
    id = kGlobalDomainFile;
    domain.shown = kGlobalDomainName;
  } else if (!word.empty() && word.front() == '/' && word.ends_with(kPlistExtension)) {
    // The CFPreferences calls add the extension to a domain named by path.
    id.resize(id.size() - kPlistExtension.size());
  }
  domain.id = CFRef<CFStringRef>(MakeString(id));
  // No string could be made from the word. Run reports this as a name that is not valid UTF-8,
  // while the loops over all domains skip the entry.
  if (!domain.id) return std::nullopt;
  return domain;
}

// Printed bare, without the "defaults: " prefix that Fail adds. The shown name is used, so a
// domain given as -g appears as NSGlobalDomain.
int NoSuchPair(const Domain& domain, const std::string& key) {
  std::fprintf(stderr, "The domain/default pair of (%s, %s) does not exist\n", domain.shown.c_str(), key.c_str());
  return kFailed;
}

int NoSuchDomain(const Domain& domain) {
  std::fprintf(stderr, "Domain %s does not exist\n", domain.shown.c_str());
  return kFailed;
}

int Refused(const Domain& domain) {
  return Fail("cannot use domain " + domain.shown +
              ": a domain is a name without '/' (such as com.example.app), NSGlobalDomain, or the absolute path "
              "of a property-list file, which belongs to no host (no -currentHost)");
}

// What keeps the command from using the domain's file, said to the user; the
// exit status then. A damaged file keeps a read from going on, but not a
// write: the store moves the file aside, says so, and starts the domain over.
std::optional<int> FileProblem(const Domain& domain, bool writing) {
  // The path comes back owned by this function, and the CFRef made below releases it on each later
  // return.
  CFStringRef rawPath = nullptr;
  PlatformPreferencesFileState state = kPlatformPreferencesFileMissing;
  // False means that the name and host do not lead to a file at all, for example a path combined
  // with -currentHost. That is a mistake in the command, so the answer explains what a domain may
  // look like.
  if (!PlatformPreferencesGetFileState(domain.id.get(), kCFPreferencesCurrentUser, domain.host, &rawPath, &state)) {
    return Refused(domain);
  }
  CFRef<CFStringRef> path(rawPath);
  if (state == kPlatformPreferencesFileDamaged && !writing) {
    return Fail("domain " + domain.shown + " is damaged: " + Utf8(path.get()) +
                " is not a property list (a write to the domain moves it aside and starts the domain over)");
  }
  // Unlike a damaged file, an unreadable one stops writes as well as reads.
  if (state == kPlatformPreferencesFileUnreadable) {
    return Fail("domain " + domain.shown + " cannot be read: " + Utf8(path.get()) +
                " is not a readable file of a sensible size");
  }
  // A missing file is no problem at this point: a write creates the domain, and a read finds no
  // keys and reports the missing key or domain itself.
  return std::nullopt;
}

// Null when the domain has no such key. The result follows the CoreFoundation Copy rule, so the
// CFRef holds a reference that has to be released.
CFRef<CFTypeRef> CopyValue(const Domain& domain, CFStringRef key) {
  return CFRef<CFTypeRef>(CFPreferencesCopyValue(key, domain.id.get(), kCFPreferencesCurrentUser, domain.host));
}

// A null value removes the key. The change stays in memory until the domain is synchronized, so
// each command that calls this ends with Synchronized; without that the change could be lost when
// the process exits.
void SetValue(const Domain& domain, CFStringRef key, CFTypeRef value) {
  CFPreferencesSetValue(key, value, domain.id.get(), kCFPreferencesCurrentUser, domain.host);
}

// Null, not an empty array, can come back for a domain without keys, so callers test the pointer
// before counting.
CFRef<CFArrayRef> CopyKeys(const Domain& domain) {
  return CFRef<CFArrayRef>(CFPreferencesCopyKeyList(domain.id.get(), kCFPreferencesCurrentUser, domain.host));
}

// Brings in what other processes have written, so the values read next are current. The result is
// dropped because the commands have called FileProblem first, which reports a file that cannot be
// used. Call it before the first SetValue: synchronizing also writes pending changes.
void Refresh(const Domain& domain) {
  CFPreferencesSynchronize(domain.id.get(), kCFPreferencesCurrentUser, domain.host);
}

// The last step of each command that changes a domain. It writes the pending changes out and turns
// the outcome into an exit status: 0, or 1 with a message.
int Synchronized(const Domain& domain) {
  if (CFPreferencesSynchronize(domain.id.get(), kCFPreferencesCurrentUser, domain.host)) return 0;
  return Fail("could not write domain " + domain.shown);
}

// The whole domain as one dictionary; null when it holds nothing.
CFRef<CFMutableDictionaryRef> CopyDomain(const Domain& domain) {
  Refresh(domain);
  CFRef<CFArrayRef> keys = CopyKeys(domain);
  // Callers rely on null for both a missing and an empty domain: Read and Export then say that the
  // domain does not exist, and Find and ReadEverything pass over it.
  if (!keys || CFArrayGetCount(keys.get()) == 0) return CFRef<CFMutableDictionaryRef>();
  // With the CFType callbacks the dictionary retains its keys and values, so they outlive the key
  // list and the CFRef of each turn of the loop. It is mutable because Find takes entries out of
  // its copy.
  CFRef<CFMutableDictionaryRef> all(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks));
  for (CFIndex i = 0; i < CFArrayGetCount(keys.get()); ++i) {
    const auto* key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys.get(), i));
    CFRef<CFTypeRef> value = CopyValue(domain, key);
    if (value) CFDictionarySetValue(all.get(), key, value.get());
  }
  return all;
}

// Makes the domain hold exactly the dictionary's keys and values.
int ReplaceDomain(const Domain& domain, CFDictionaryRef contents) {
  // The key list below must include keys written by other processes, or they would survive the
  // replacement.
  Refresh(domain);
  CFRef<CFArrayRef> keys = CopyKeys(domain);
  for (CFIndex i = 0; keys && i < CFArrayGetCount(keys.get()); ++i) {
    const auto* key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys.get(), i));
    // Drops the keys that the new contents lack. With a and b in the domain and b and c in the
    // contents, a is removed here, then b and c are set below, and a single synchronize writes the
    // result. Empty contents therefore clear the domain.
    if (!CFDictionaryContainsKey(contents, key)) SetValue(domain, key, nullptr);
  }
  CFIndex count = CFDictionaryGetCount(contents);
  std::vector<const void*> newKeys(static_cast<size_t>(count));
  std::vector<const void*> values(static_cast<size_t>(count));
  // Fills both arrays in matching order, so index i is one pair. The pointers are borrowed from
  // contents, which the caller has to keep alive until this function returns.
  CFDictionaryGetKeysAndValues(contents, newKeys.data(), values.data());
  for (size_t i = 0; i < newKeys.size(); ++i) {
    if (!IsA(newKeys[i], CFStringGetTypeID())) return Fail("a dictionary key is not a string");
    SetValue(domain, static_cast<CFStringRef>(newKeys[i]), values[i]);
  }
  return Synchronized(domain);
}

CFRef<CFArrayRef> CopyDomainList(CFStringRef host) {
  return CFRef<CFArrayRef>(CFPreferencesCopyApplicationList(kCFPreferencesCurrentUser, host));
}

// Gives the names as the store lists them, where the global domain appears under its file name. A
// null list gives an empty vector, so callers simply loop zero times.
std::vector<std::string> DomainFiles(CFStringRef host) {
  std::vector<std::string> names;
  CFRef<CFArrayRef> list = CopyDomainList(host);
  for (CFIndex i = 0; list && i < CFArrayGetCount(list.get()); ++i) {
    names.push_back(Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list.get(), i))));
  }
  return names;
}

// ---- The commands ----

int ReadEverything(CFStringRef host) {
  int status = 0;
  CFRef<CFMutableDictionaryRef> all(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks));
  for (const std::string& file : DomainFiles(host)) {
    std::optional<Domain> domain = NameDomain(file, host);
    if (!domain) continue;
    // One damaged domain does not hide the others: FileProblem has said what is wrong, the loop
    // goes on, and the exit status still becomes 1.
    if (FileProblem(*domain, false)) {
      status = kFailed;
      continue;
    }
    CFRef<CFMutableDictionaryRef> contents = CopyDomain(*domain);
    // The shown name is the key in the printed dictionary, so the global domain's entry reads
    // NSGlobalDomain and not its file name.
    CFRef<CFStringRef> name(MakeString(domain->shown));
    if (contents && name) CFDictionarySetValue(all.get(), name.get(), contents.get());
  }
  Print(Describe(all.get()) + "\n");
  return status;
}

// A null keyName asks for the whole domain. The file check comes first, so a damaged file is
// reported as such and not as a key that does not exist.
int Read(const Domain& domain, const std::string* keyName) {
  if (auto problem = FileProblem(domain, false)) return *problem;
  Refresh(domain);
  if (keyName != nullptr) {
    CFRef<CFStringRef> key(MakeString(*keyName));
    // A key that cannot be made into a string cannot be in the domain, so it ends in the same
    // answer as an absent one.
    CFRef<CFTypeRef> value = key ? CopyValue(domain, key.get()) : CFRef<CFTypeRef>();
    if (!value) return NoSuchPair(domain, *keyName);
    Print(Describe(value.get()) + "\n");
    return 0;
  }
  CFRef<CFMutableDictionaryRef> all = CopyDomain(domain);
  if (!all) return NoSuchDomain(domain);
  Print(Describe(all.get()) + "\n");
  return 0;
}

// Follows the same path as Read with a key, but prints the name of the value's type in place of
// the value.
int ReadType(const Domain& domain, const std::string& keyName) {
  if (auto problem = FileProblem(domain, false)) return *problem;
  Refresh(domain);
  CFRef<CFStringRef> key(MakeString(keyName));
  CFRef<CFTypeRef> value = key ? CopyValue(domain, key.get()) : CFRef<CFTypeRef>();
  if (!value) return NoSuchPair(domain, keyName);
  Print(std::string("Type is ") + TypeName(value.get()) + "\n");
  return 0;
}

// -array-add and -dict-add: the new elements join the value under the key,
// which must be of that kind or absent.
int WriteAdding(const Domain& domain, const std::string& keyName, CFStringRef key,
                std::span<const std::string> valueArgs) {
  // Write has checked that the first argument is -array-add or -dict-add, so the list is not empty
  // and anything but the first means a dictionary. The elements start after that word.
  const bool toArray = valueArgs[0] == "-array-add";
  std::string problem;
  // Both parsers' results are rewrapped as a plain CFTypeRef, so that one null check serves arrays
  // and dictionaries alike. The kind is cast back below according to toArray.
  CFRef<CFTypeRef> added = toArray ? CFRef<CFTypeRef>(ParseArrayElements(valueArgs.subspan(1), problem).Release())
                                   : CFRef<CFTypeRef>(ParseDictionaryEntries(valueArgs.subspan(1), problem).Release());
  // The arguments are judged before the domain's file is looked at, so a typing mistake gives
  // status 2 whatever state the file is in.
  if (!added) return Usage(problem);
  if (auto fileProblem = FileProblem(domain, true)) return *fileProblem;
  Refresh(domain);
  CFRef<CFTypeRef> existing = CopyValue(domain, key);
  const CFTypeID kind = toArray ? CFArrayGetTypeID() : CFDictionaryGetTypeID();
  // Stops before anything is set, so the message can promise that nothing was changed. An absent
  // key passes and starts a new array or dictionary.
  if (existing && !IsA(existing.get(), kind)) {
    return Fail("the value of " + keyName + " in " + domain.shown + " is not " +
                (toArray ? "an array" : "a dictionary") + "; nothing was changed");
  }
  CFRef<CFTypeRef> merged;
  if (toArray) {
    const auto* array = static_cast<CFArrayRef>(added.get());
    // Values from the store are to be treated as immutable, so the additions go into a mutable
    // copy. The capacity of 0 means no limit on its size.
    CFRef<CFMutableArrayRef> result(
        existing ? CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFArrayRef>(existing.get()))
                 : CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      CFArrayAppendValue(result.get(), CFArrayGetValueAtIndex(array, i));
    }
    merged = CFRef<CFTypeRef>(result.Release());
  } else {
    const auto* entries = static_cast<CFDictionaryRef>(added.get());
    CFRef<CFMutableDictionaryRef> result(
        existing ? CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(existing.get()))
                 : CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks));
    CFIndex count = CFDictionaryGetCount(entries);
    std::vector<const void*> keys(static_cast<size_t>(count));
    std::vector<const void*> values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(entries, keys.data(), values.data());
    // A key that is there already takes the new value: {a=1; b=2} with b=3 and c=4 added becomes
    // {a=1; b=3; c=4}. Nested dictionaries are replaced whole, not merged.
    for (size_t i = 0; i < keys.size(); ++i) CFDictionarySetValue(result.get(), keys[i], values[i]);
    merged = CFRef<CFTypeRef>(result.Release());
  }
  SetValue(domain, key, merged.get());
  return Synchronized(domain);
}

// The number of arguments decides the form: one is a property list for the whole domain, two or
// more are a key and its value. In both forms the input is parsed before the file is checked or a
// value set, so bad input leaves the domain as it was.
int Write(const Domain& domain, std::span<const std::string> args) {
  if (args.empty()) return Usage("write needs a key and a value, or a property list for the whole domain");
  if (args.size() == 1) {
    std::string problem;
    CFRef<CFTypeRef> contents = ParsePropertyListText(args[0], problem);
    // The problem text completes a sentence, here after "are" and in Import after "is", so its
    // wording in the parser has to fit both.
    if (!contents) return Usage("the domain's new contents are " + problem);
    if (!IsA(contents.get(), CFDictionaryGetTypeID())) {
      return Usage("a whole domain is written as a dictionary, such as '{ key = value; }'");
    }
    if (auto fileProblem = FileProblem(domain, true)) return *fileProblem;
    return ReplaceDomain(domain, static_cast<CFDictionaryRef>(contents.get()));
  }
  CFRef<CFStringRef> key(MakeString(args[0]));
  if (!key) return Usage("the key is not valid UTF-8");
  std::span<const std::string> valueArgs = args.subspan(1);
  // These two need the value already stored, which ParseValue does not get to see, so they branch
  // off before it is called.
  if (valueArgs[0] == "-array-add" || valueArgs[0] == "-dict-add") {
    return WriteAdding(domain, args[0], key.get(), valueArgs);
  }
  std::string problem;
  CFRef<CFTypeRef> value = ParseValue(valueArgs, problem);
  if (!value) return Usage(problem);
  if (auto fileProblem = FileProblem(domain, true)) return *fileProblem;
  // No refresh is needed first, since the new value does not depend on the old one and other keys
  // are left alone.
  SetValue(domain, key.get(), value.get());
  return Synchronized(domain);
}

int Rename(const Domain& domain, const std::string& oldName, const std::string& newName) {
  // Checked as a read although the command writes: the old value has to come from the file, and a
  // damaged file has none to give.
  if (auto problem = FileProblem(domain, false)) return *problem;
  Refresh(domain);
  CFRef<CFStringRef> oldKey(MakeString(oldName));
  CFRef<CFStringRef> newKey(MakeString(newName));
  if (!newKey) return Usage("the new key is not valid UTF-8");
  CFRef<CFTypeRef> value = oldKey ? CopyValue(domain, oldKey.get()) : CFRef<CFTypeRef>();
  if (!value) return NoSuchPair(domain, oldName);
  // Without this test the two calls below would set the key and then remove it, losing the value.
  // It stands after the lookup, so renaming a missing key to itself is still reported as a
  // failure.
  if (oldName == newName) return 0;
  // A value already stored under the new name is replaced without a question. Both changes reach
  // the file through the one synchronize that follows.
  SetValue(domain, newKey.get(), value.get());
  SetValue(domain, oldKey.get(), nullptr);
  return Synchronized(domain);
}

int Delete(const Domain& domain, const std::string* keyName) {
  // As in Rename, a damaged file stops the command rather than being moved aside, because there is
  // no known key to delete.
  if (auto problem = FileProblem(domain, false)) return *problem;
  Refresh(domain);
  if (keyName != nullptr) {
    CFRef<CFStringRef> key(MakeString(*keyName));
    // Removing an absent key would pass silently, since setting a null value reports nothing, so
    // the key is looked up first to be able to say that it does not exist.
    CFRef<CFTypeRef> present = key ? CopyValue(domain, key.get()) : CFRef<CFTypeRef>();
    if (!present) return NoSuchPair(domain, *keyName);
    SetValue(domain, key.get(), nullptr);
    return Synchronized(domain);
  }
  CFRef<CFArrayRef> keys = CopyKeys(domain);
  if (!keys || CFArrayGetCount(keys.get()) == 0) return NoSuchDomain(domain);
  // The key list is a copy, so removing keys from the domain does not shift the entries this loop
  // walks over.
  for (CFIndex i = 0; i < CFArrayGetCount(keys.get()); ++i) {
    SetValue(domain, static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys.get(), i)), nullptr);
  }
  return Synchronized(domain);
}

int Domains(CFStringRef host) {
  std::string line;
  for (const std::string& file : DomainFiles(host)) {
    // The global domain is not an application's; it is reached as
    // NSGlobalDomain.
    if (file == kGlobalDomainFile) continue;
    // The separator goes before each name except the first, giving "a, b" with nothing trailing.
    // With no domains the line stays empty and nothing is printed.
    line += (line.empty() ? "" : ", ") + file;
  }
  if (!line.empty()) Print(line + "\n");
  return 0;
}

int Find(const std::string& word, CFStringRef host) {
  int status = 0;
  bool found = false;
  for (const std::string& file : DomainFiles(host)) {
    std::optional<Domain> domain = NameDomain(file, host);
    if (!domain) continue;
    // A domain that cannot be read is reported and skipped, and the search goes on; the status is
    // then 1 even when other domains match.
    if (FileProblem(*domain, false)) {
      status = kFailed;
      continue;
    }
    CFRef<CFMutableDictionaryRef> contents = CopyDomain(*domain);
    if (!contents) continue;
    // A domain whose name holds the word is shown whole; otherwise the keys
    // whose name or value holds it.
    if (!TextContains(domain->shown, word)) {
      CFIndex count = CFDictionaryGetCount(contents.get());
      std::vector<const void*> keys(static_cast<size_t>(count));
      std::vector<const void*> values(static_cast<size_t>(count));
      CFDictionaryGetKeysAndValues(contents.get(), keys.data(), values.data());
      for (size_t i = 0; i < keys.size(); ++i) {
        // An entry stays when either its key or something in its value holds the word. The arrays
        // borrow their pointers from the dictionary, so each pair is examined before its own entry
        // is removed and not touched afterwards.
        if (!TextContains(Utf8(static_cast<CFStringRef>(keys[i])), word) && !Contains(values[i], word)) {
          CFDictionaryRemoveValue(contents.get(), keys[i]);
        }
      }
    }
    // Counted after the filtering, so it is the number of matching entries, or of all entries when
    // the domain's name matched.
    CFIndex matches = CFDictionaryGetCount(contents.get());
    if (matches == 0) continue;
    found = true;
    Print("Found " + std::to_string(matches) + " keys in domain '" + domain->shown + "': " + Describe(contents.get()) +
          "\n");
  }
  if (!found) Print("No domain, key, nor value containing '" + word + "'\n");
  return status;
}

// One write may take fewer bytes than offered, for instance on a pipe, so the view shrinks by what
// was taken until nothing is left. A call interrupted by a signal is repeated; a result of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int Export(const Domain& domain, const std::string& target) {
  if (auto problem = FileProblem(domain, false)) return *problem;
  CFRef<CFMutableDictionaryRef> all = CopyDomain(domain);
  if (!all) return NoSuchDomain(domain);
  CFRef<CFDataRef> xml(CFPropertyListCreateXMLData(kCFAllocatorDefault, all.get()));
  if (!xml) return Fail("domain " + domain.shown + " could not be written as XML");
  std::string_view bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(xml.get())),
                         static_cast<size_t>(CFDataGetLength(xml.get())));
  if (target == "-") {
    // WriteAll goes straight to the descriptor, past the stdio buffer, so text buffered earlier
    // has to leave first to keep the order.
    std::fflush(stdout);
    return WriteAll(STDOUT_FILENO, bytes) ? 0 : Fail("could not write to standard output");
  }
  // Preferences may hold what only their user should read.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Fail("could not write " + target + ": " + std::strerror(errno));
  bool ok = WriteAll(fd, bytes);
  int error = errno;
  // The close stands first in the condition so that it runs even after a failed write. Its result
  // counts too, because some file systems report a write error only then.
  ok = close(fd) == 0 && ok;
  if (!ok) return Fail("could not write " + target + ": " + std::strerror(error != 0 ? error : errno));
  return 0;
}

// The bytes of a file, or of standard input for "-"; nothing, said, when
// they cannot be read.
std::optional<std::string> ReadSource(const std::string& source) {
  int fd = source == "-" ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    Fail("could not read " + source + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    // Reads piece by piece until 0 marks the end, so it works for pipes and terminals, whose size
    // cannot be asked for beforehand.
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail("could not read " + source + ": " + std::strerror(errno));
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // Checked after each piece, so at most one buffer of 65536 bytes is held beyond the limit and
    // endless input is cut off. Exactly 67108864 bytes is still accepted.
    if (bytes.size() > kMaxImportSize) {
      Fail(source + " is too large to be preferences");
      ok = false;
      break;
    }
  }
  if (fd != STDIN_FILENO) close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

int Import(const Domain& domain, const std::string& source) {
  // The source is read and parsed in full before the domain is touched, so a bad file changes
  // nothing. Unlike in Write, bad contents give status 1: the command line was right and the file
  // was not.
  std::optional<std::string> bytes = ReadSource(source);
  if (!bytes) return kFailed;
  std::string problem;
  CFRef<CFTypeRef> contents = ParsePropertyListText(*bytes, problem);
  const std::string shownSource = source == "-" ? "standard input" : source;
  if (!contents) return Fail(shownSource + " is " + problem);
  if (!IsA(contents.get(), CFDictionaryGetTypeID())) return Fail(shownSource + " does not hold a dictionary");
  if (auto fileProblem = FileProblem(domain, true)) return *fileProblem;
  return ReplaceDomain(domain, static_cast<CFDictionaryRef>(contents.get()));
}

std::string ThisHostName() {
  // The array starts zeroed and the call is given one byte less than its size, so the name ends in
  // a NUL even when it had to be cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

int Run(std::span<const std::string> args) {
  if (args.empty()) return Usage("no command given");
  // Only the first word can ask for help or the version: later ones may be
  // keys or values, which can be any text.
  if (args[0] == "help" || args[0] == "-h") return brevock::Answer(kUsage, brevock::StandardOption::kHelp);
  if (brevock::StandardOption option = brevock::StandardOptionOf(args[0]); option != brevock::StandardOption::kNone) {
    return brevock::Answer(kUsage, option);
  }
  CFStringRef host = kCFPreferencesAnyHost;
  // Host options stand before the verb and are consumed from the front: [-host, box, read] becomes
  // [box, read] after the inner step and [read] after the outer one. Words after the verb are not
  // looked at here, so a key may be called -host.
  while (!args.empty() && (args[0] == "-currentHost" || args[0] == "-host")) {
    if (args[0] == "-host") {
      if (args.size() < 2) return Usage("-host needs a host name");
      if (args[1] != ThisHostName()) {
        return Fail("only this host's preferences are kept here, and " + args[1] + " is not this host (" +
                    ThisHostName() + ")");
      }
      args = args.subspan(1);
    }
    host = kCFPreferencesCurrentHost;
    args = args.subspan(1);
  }
  if (args.empty()) return Usage("no command given");
  const std::string& verb = args[0];
  std::span<const std::string> rest = args.subspan(1);

  // Commands that name no domain.
  if (verb == "domains") return rest.empty() ? Domains(host) : Usage("domains takes no arguments");
  if (verb == "find") return rest.size() == 1 ? Find(rest[0], host) : Usage("find takes one word");
  if (verb == "read" && rest.empty()) return ReadEverything(host);

  struct Command {
    const char* verb;
    // Run compares these with the number of words after the domain before it calls a command,
    // which is why the calls below can index more[0] and more[1] without a check of their own.
    size_t least, most;  // arguments after the domain
    const char* usage;
  };
  static const Command kCommands[] = {
      {"read", 0, 1, "read takes a domain and at most one key"},
      {"read-type", 1, 1, "read-type takes a domain and a key"},
      {"write", 1, SIZE_MAX, "write takes a domain, then a key and a value or a property list"},
      {"rename", 2, 2, "rename takes a domain, the old key and the new key"},
      {"delete", 0, 1, "delete takes a domain and at most one key"},
      {"export", 1, 1, "export takes a domain and a file (- for standard output)"},
      {"import", 1, 1, "import takes a domain and a file (- for standard input)"},
  };
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    if (verb == candidate.verb) command = &candidate;
  }
  if (command == nullptr && verb.starts_with("-")) return Usage("unknown option " + verb);
  if (command == nullptr) return Usage("unknown command: " + verb);
  // The empty test has to come first, because subtracting 1 from an unsigned 0 would give a huge
  // number. For "rename D a b" the count is 3 - 1 = 2, which fits; for "write D" it is 0, below
  // the least of 1.
  if (rest.empty() || rest.size() - 1 < command->least || rest.size() - 1 > command->most) {
    return Usage(command->usage);
  }
  std::optional<Domain> domain = NameDomain(rest[0], host);
  if (!domain) return Usage("the domain name is not valid UTF-8");
  std::span<const std::string> more = rest.subspan(1);
  // The pointer leads into the argument vector that main holds, so it stays valid for the whole
  // command.
  if (verb == "read") return Read(*domain, more.empty() ? nullptr : more.data());
  if (verb == "read-type") return ReadType(*domain, more[0]);
  if (verb == "write") return Write(*domain, more);
  if (verb == "rename") return Rename(*domain, more[0], more[1]);
  if (verb == "delete") return Delete(*domain, more.empty() ? nullptr : more.data());
  if (verb == "export") return Export(*domain, more[0]);
  // Import is what remains once the table has accepted the verb. A verb added to the table needs
  // its own line above, or it would end up here and replace a domain.
  return Import(*domain, more[0]);
}

}  // namespace
}  // namespace defaults

int main(int argc, char** argv) {
  // Set before any preferences call, so that what the store has to say during the command reaches
  // standard error.
  PlatformSetDiagnosticHandler(defaults::PrintDiagnostic, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = defaults::Run(args);
  // A failure has been said already (--help's output included); output that
  // went nowhere turns a success into one.
  if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    std::fputs("defaults: could not write to standard output\n", stderr);
    status = defaults::kFailed;
  }
  return status;
}
