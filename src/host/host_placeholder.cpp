namespace tarsel {}
