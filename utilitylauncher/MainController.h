// The application's controller. The main interface file creates one at
// launch; its init runs the whole flow and ends the application.
#pragma once

#include <Cocoa/Cocoa.h>

class MainController : public NSObject {
 public:
  static MainController* alloc() { return Allocate<MainController>(); }

  // Starts the printer utility, or fronts and un-minimises the running one,
  // or shows the missing-utility alert; then terminates the application.
  // Declared to return the object, it never returns.
  MainController* init() override;
  // 1 when the process listing shows the printer utility, else 0.
  int trap();
  // Brings every process with the utility's creator to the front; YES when
  // there was at least one.
  BOOL putMeInFront();
};
