// SPDX-License-Identifier: Apache-2.0
#ifndef QUORIN_PLATFORM_EXPORT_H
#define QUORIN_PLATFORM_EXPORT_H

// The platform stand-in library is built with hidden visibility; only what is
// marked here is part of its ABI.
#define QUORIN_PLATFORM_API __attribute__((visibility("default")))

#endif  // QUORIN_PLATFORM_EXPORT_H
