// The page bridge as the shell injects it: one self-contained script for the top frame's own world.
import { installPageBridge } from './pageBridge';

installPageBridge(window);
