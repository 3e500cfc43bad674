// The embedded browser interface: its signals live here.
#include "ui/uWebBrowser.h"
