/* The simulated device's socket protocol and the helper that hands it a
 * destination list (DeviceLinkSendDestinations). The definitions live with
 * the platform layer, whose device-registry backend speaks the same protocol;
 * this header is here so that other stand-ins find it beside devicesim. */
#include <platform/DeviceLink.h>
