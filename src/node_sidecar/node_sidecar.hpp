#pragma once
// The sidecar supervisor: the record of the two children, their starts and their shutdown.
#include "node_sidecar/readiness.hpp"
#include "node_sidecar/sidecar_lifecycle.hpp"
#include "node_sidecar/sidecar_manager.hpp"
