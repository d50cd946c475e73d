"""Small recognition models: a 1x3x48xW input, W/8 columns of class scores.

  rec_3cls.onnx     {1, W/8, 3}: fits a dictionary of one entry
  rec_4d.onnx       {1, 1, W/8, 3}: the same scores with one more axis
  rec_wide.onnx     {1, W/4, 3}: twice the columns
  rec_two_in.onnx   two inputs
Each column's scores come from the mean of the input's three planes over an
8-pixel-wide band, so that a test picks the class by the colour it draws.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(nodes, inputs, outputs, inits, path):
    graph = helper.make_graph(nodes, "rec", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="glyphwipe-tests")
    model.ir_version = 7
    onnx.save(model, path)


def rec_model(path, stride=8, rank=3, two_inputs=False):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 48, None])
    inputs = [x]
    if two_inputs:
        inputs.append(helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 48, None]))
    out = helper.make_tensor_value_info("out", TensorProto.FLOAT, None)
    inits = [numpy_helper.from_array(np.array([1, -1, 3] if rank == 3 else [1, 1, -1, 3], np.int64), "shape")]
    nodes = [
        # {1,3,48,W} -> {1,3,1,W/stride}: each plane's mean over a column band
        helper.make_node("AveragePool", ["x"], ["pooled"], kernel_shape=[48, stride], strides=[48, stride]),
        # -> {1,1,W/stride,3}
        helper.make_node("Transpose", ["pooled"], ["t"], perm=[0, 2, 3, 1]),
        helper.make_node("Reshape", ["t", "shape"], ["r"]),
        helper.make_node("Softmax", ["r"], ["out"], axis=-1),
    ]
    save(nodes, inputs, [out], inits, path)


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda n: os.path.join(out, n)  # noqa: E731
    rec_model(p("rec_3cls.onnx"))
    rec_model(p("rec_4d.onnx"), rank=4)
    rec_model(p("rec_wide.onnx"), stride=4)
    rec_model(p("rec_two_in.onnx"), two_inputs=True)


if __name__ == "__main__":
    main(sys.argv[1])
