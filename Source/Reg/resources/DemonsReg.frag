// SPDX-License-Identifier: Apache-2.0
// DemonsReg.frag: written together with the code that uses it.
