#pragma once

#include "tools/phantom/PhilipsVolumeWriter.h"

#include <Eigen/Core>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace Talvoren::Test {

using Tools::PhilipsVolumeWriter;

/// An 8-bit scanline volume as a 3D probe records tissue: brightness falling
/// with depth, a bright sphere, speckle, and a band of dead scanlines.
inline std::vector<uint8_t> phantomLikeVolume(const Eigen::Vector3i& n, unsigned seed)
{
	std::mt19937 random(seed);
	std::uniform_real_distribution<double> speckle(0.6, 1.4);
	std::vector<uint8_t> bytes(static_cast<size_t>(n.prod()));
	size_t index = 0;
	for (int z = 0; z < n.z(); ++z)
		for (int y = 0; y < n.y(); ++y)
			for (int x = 0; x < n.x(); ++x, ++index)
			{
				const bool dead = y >= n.y() / 3 && y < n.y() / 3 + 2;
				double value = 180.0 * std::exp(-2.0 * x / n.x());
				const Eigen::Vector3d p(double(x) / n.x() - 0.6, double(y) / n.y() - 0.5, double(z) / n.z() - 0.4);
				if (p.norm() < 0.2)
					value = 250.0;
				value *= speckle(random);
				bytes[index] = dead ? 0 : static_cast<uint8_t>(std::clamp(value, 1.0, 255.0));
			}
	return bytes;
}

/// A data set with the Philips volume block of the entries (short headers
/// unless `longHeaders`) and, unless left out, the probe geometry of the
/// worked example: start 10 + 2, end 150, lateral ±0.5 rad, elevational
/// ±0.25 rad.
inline std::shared_ptr<DcmDataset> philipsDataset(const PhilipsVolumeWriter::Block& volumes, bool withGeometry = true)
{
	auto dataset = std::make_shared<DcmDataset>();
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_3D_ECHO", volumes);
	if (withGeometry)
	{
		PhilipsVolumeWriter::Geometry g;
		g.start1 = 10.0;
		g.start2 = 2.0;
		g.end = 150.0;
		g.lateral1 = 0.5;
		g.lateral2 = -0.5;
		g.elevation1 = 0.25;
		g.elevation2 = -0.25;
		PhilipsVolumeWriter::addGeometry(*dataset, g);
	}
	return dataset;
}

}    // namespace Talvoren::Test
