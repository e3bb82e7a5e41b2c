// The ini back end of the configuration library.
#pragma once

struct conf_ops;

// The back end's operation table.
const conf_ops *ini_conf_get_ops();
