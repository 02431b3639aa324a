#!/usr/bin/python3
"""Writes the ONNX metadata reader's seeds: tiny models with metadata, an initializer listed
among the inputs (as older exports do) and symbolic and fixed dimensions.

    /usr/bin/python3 fuzz/make_onnx_seeds.py fuzz/corpus/onnx_info
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper


def model(inputs, initializers, metadata):
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    node = helper.make_node("Identity", [inputs[0].name], ["y"])
    graph = helper.make_graph([node], "g", inputs, [out], initializer=initializers)
    m = helper.make_model(graph)
    for key, value in metadata:
        entry = m.metadata_props.add()
        entry.key, entry.value = key, value
    return m.SerializeToString()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    image = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 64, 64])
    symbolic = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, "h", "w"])
    weight = numpy_helper.from_array(np.zeros((2,), np.float32), "w")
    weight_input = helper.make_tensor_value_info("w", TensorProto.FLOAT, [2])
    seeds = {
        "names": model([image], [], [("names", "{0: 'person', 1: 'helmet'}"), ("stride", "32")]),
        "symbolic": model([symbolic], [], []),
        "initializer_first": model([weight_input, image], [weight], [("author", "")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
