/*
 * Defines the setup records' codecs by expanding their one shared list.
 */
#include "trace/describe_header.h"

VS_TRACE_SETUP_RECORDS(VS_CODEC_DEFINE)
