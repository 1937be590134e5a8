// SPDX-License-Identifier: Apache-2.0
#ifndef QUORIN_PLATFORM_LOG_LOG_H
#define QUORIN_PLATFORM_LOG_LOG_H

#include <android/log.h>

#endif  // QUORIN_PLATFORM_LOG_LOG_H
