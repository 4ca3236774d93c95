// The Cocoa subset: the foundation classes and the application.
#pragma once

#include <Cocoa/NSApplication.h>
#include <Cocoa/NSArray.h>
#include <Cocoa/NSBundle.h>
#include <Cocoa/NSData.h>
#include <Cocoa/NSFileHandle.h>
#include <Cocoa/NSFileManager.h>
#include <Cocoa/NSObject.h>
#include <Cocoa/NSString.h>
#include <Cocoa/NSTask.h>
