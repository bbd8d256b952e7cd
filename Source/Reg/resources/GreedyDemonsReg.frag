// SPDX-License-Identifier: Apache-2.0
// GreedyDemonsReg.frag: written together with the code that uses it.
