// Everything of the Carbon subset that this layer provides.
#pragma once

#include <Carbon/AppleEvents.h>
#include <Carbon/CarbonEvents.h>
#include <Carbon/Files.h>
#include <Carbon/Gestalt.h>
#include <Carbon/MacMemory.h>
#include <Carbon/Processes.h>
