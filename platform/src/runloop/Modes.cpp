// The two run-loop mode names, as constant strings. Loops compare modes by
// identity or CFEqual.
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFString.h>

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");
