// A shared library under ICU's file name, without any of ICU's functions:
// vekcrypt's tests load it in ICU's place to make composing a password fail.
