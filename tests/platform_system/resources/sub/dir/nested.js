var x = "nested";
