// SPDX-License-Identifier: Apache-2.0
// Overlap.frag: written together with the code that uses it.
