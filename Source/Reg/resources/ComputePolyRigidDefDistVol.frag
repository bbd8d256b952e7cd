// SPDX-License-Identifier: Apache-2.0
// ComputePolyRigidDefDistVol.frag: written together with the code that uses it.
