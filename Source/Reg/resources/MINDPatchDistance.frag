// SPDX-License-Identifier: Apache-2.0
// MINDPatchDistance.frag: written together with the code that uses it.
