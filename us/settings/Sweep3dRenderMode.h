#pragma once

namespace Talvoren::US {

/// How sweeps are drawn in 3D views. The numbers are stored in settings.
enum class Sweep3dRenderMode : int
{
	Simple = 0,
	MaskZeroPixels = 1,
	TransferFunction = 2,
	/// The name the sweep display uses for the transfer-function mode.
	Fancy = TransferFunction
};

}    // namespace Talvoren::US
