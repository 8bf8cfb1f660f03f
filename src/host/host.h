/// The host layer: the only code that asks the operating system about
/// directories, paths and files, standing in for the DOS services (directory
/// search, directory test, binary files). This header gathers its parts, one
/// header each: paths, the DOS search, files and folders, pending outputs,
/// the process and its signals.
#pragma once

#include "host/dos_search.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/pending_output.h"
#include "host/process.h"
