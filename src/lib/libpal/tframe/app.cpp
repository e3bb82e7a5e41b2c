// The application frame: the program's descriptor g_app and its start and end.
#include "libpal/tframe/app.h"

app_info g_app{};
