<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ProfileStore</name>
    <message>
        <source>Your profiles could not be saved.</source>
        <translation>Your profiles could not be saved.</translation>
    </message>
    <message>
        <source>Your profiles could not be read.</source>
        <translation>Your profiles could not be read.</translation>
    </message>
</context>
</TS>
