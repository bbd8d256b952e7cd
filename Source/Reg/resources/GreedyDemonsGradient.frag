// SPDX-License-Identifier: Apache-2.0
// GreedyDemonsGradient.frag: written together with the code that uses it.
