// SPDX-License-Identifier: Apache-2.0
// TransformImage.frag: written together with the code that uses it.
