// SPDX-License-Identifier: Apache-2.0
// GradientMagnitude.frag: written together with the code that uses it.
