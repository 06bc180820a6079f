#pragma once

#include "tools/phantom/PhilipsVolumeWriter.h"

#include <Eigen/Core>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <memory>
#include <vector>

namespace Talvoren::Test {

using Tools::PhilipsVolumeWriter;

inline std::vector<uint8_t> phantomLikeVolume(const Eigen::Vector3i& n, unsigned seed)
{
	return PhilipsVolumeWriter::tissueLikeVolume(n.x(), n.y(), n.z(), seed);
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
