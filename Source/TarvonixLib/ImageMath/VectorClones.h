// SPDX-License-Identifier: Apache-2.0
#pragma once

/// `TARVONIX_VECTOR_CLONES` marks a loop kernel (a function defined in a source file) that is built twice: for
/// the x86-64 baseline the project is built for, and for level x86-64-v3 (AVX2 and FMA), which the loader picks
/// on processors that have it. The clones give the same bits: the operations are the ones written, IEEE in both,
/// and no multiply-add is fused that the source does not fuse itself (`std::fma`, one instruction in the wider
/// clone and a library call in the baseline one).
///
/// Thread-sanitizer builds get one version: the loader runs the clones' resolvers before the sanitizer's runtime is
/// set up, and the instrumented resolvers then crash every program at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__) && !defined(__SANITIZE_THREAD__)
#define TARVONIX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TARVONIX_VECTOR_CLONES
#endif
